// The real program in tmux against the scripted server, for what a real
// server will not do: fail right after synchronising.
#include <gtest/gtest.h>

#include <string>

#include "testing/scripted.h"
#include "tmux_program.h"

namespace {

using namespace std::chrono_literals;
using quorletest::ScriptedServer;
using tolvantest::Tmux;

// Room for a sanitised build under load.
constexpr auto kQuickly = 4s;

// The connection up to ServerSync, the own user "me" in the root.
quorle::Status Synchronise(ScriptedServer& s, std::chrono::milliseconds accept) {
  if (auto a = s.Accept(accept); !a) return a;
  if (auto h = s.Handshake(); !h) return quorle::Fail(h.error());
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  MumbleProto::UserState me;
  me.set_session(1);
  me.set_name("me");
  me.set_channel_id(0);
  MumbleProto::ServerSync sync;
  sync.set_session(1);
  sync.set_max_bandwidth(72000);
  for (const google::protobuf::MessageLite* m :
       std::initializer_list<const google::protobuf::MessageLite*>{&root, &me, &sync}) {
    if (auto r = s.Send(*m); !r) return r;
  }
  return {};
}

class ScriptedTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = quorletest::TempDir::Make("tolvan-scripted-tmux");
    ASSERT_TRUE(d) << d.error().Message();
    dir_.emplace(std::move(*d));
  }
  std::vector<std::string> Args(const ScriptedServer& s) const {
    return {"-server", s.Address(), "-username", "me", "-config", dir_->Path() + "/tolvan.yaml"};
  }
  std::optional<quorletest::TempDir> dir_;
};

TEST_F(ScriptedTmux, AServerThatFailsRightAfterSyncIsNotRedialledInALoop) {
  auto server = ScriptedServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  Tmux t(dir_->Path());
  ASSERT_TRUE(t.Start(Args(**server)));
  // Each dial: synchronise, then a frame longer than any the client takes,
  // which ends the session at once. The dials are counted over a window
  // that an immediate redial would fill with dozens (the pauses after quick
  // failures are 1, 2, 4 s: at most a handful fit).
  constexpr auto kWindow = 6s;
  int dials = 0;
  auto first = Synchronise(**server, 20s);
  ASSERT_TRUE(first) << first.error().Message() << t.Screen() << t.Errors();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    ++dials;
    ASSERT_TRUE((*server)->SendHeader(quorle::MsgChannelState, 0xFFFFFFFFu));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kWindow -
                                                                            std::chrono::steady_clock::now());
    if (left <= 0ms || !Synchronise(**server, left)) break;
  }
  EXPECT_GE(dials, 2) << "the program did not dial again" << t.Screen();
  EXPECT_LE(dials, 4) << t.Screen();
  ASSERT_TRUE(t.Keys("F10"));
  EXPECT_EQ(t.WaitStatus(kQuickly), 0) << t.Screen();
}

}  // namespace

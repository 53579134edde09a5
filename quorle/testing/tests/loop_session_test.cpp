// Where the toolkit's loop meets a session. The first dial runs on the
// loop's thread, inside the start-up, and the read task's listeners hand
// their work to the loop while that dial still waits for them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "quorle/client.h"
#include "quorleutil/listener.h"
#include "testing/scripted.h"
#include "uiterm/memory_screen.h"
#include "uiterm/testing/test_support.h"
#include "uiterm/ui.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using uiterm::testing::Log;

class DialingManager : public uiterm::UiManager {
 public:
  // Must be set before Run starts, because OnUiDoneInitialize calls it unconditionally and an
  // empty std::function throws.
  std::function<void(uiterm::Ui&)> onDone;
  void OnUiInitialize(uiterm::Ui&) override {}
  void OnUiDoneInitialize(uiterm::Ui& ui) override { onDone(ui); }
  void OnUiResize(uiterm::Ui&, int, int) override {}
};

// Plays the server on the test's own thread while the loop thread sits inside Dial. Work posted
// during that time cannot run until onDone returns, and the order of the log entries shows this.
TEST(LoopAndSession, ListenersPostWhileTheLoopWaitsInTheDial) {
  auto server = quorletest::ScriptedServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  uiterm::MemoryScreen screen(40, 10);
  DialingManager manager;
  uiterm::Ui ui(&manager, screen);
  Log log;
  // A default id matches no running thread, so anything that ran before onDone stores the real one
  // would be logged as "elsewhere".
  std::atomic<std::thread::id> loopThread{};
  auto onLoop = [&](std::string what) {
    return [&, what](uiterm::Ui&) {
      log.Add((std::this_thread::get_id() == loopThread.load() ? "loop: " : "elsewhere: ") + what);
    };
  };

  auto config = quorle::NewConfig();
  auto listener = std::make_shared<quorleutil::Listener>();
  // What must happen on the read task happens there (reading the mirror);
  // the rest is posted.
  listener->Connect = [&](const quorle::ConnectEvent& e) {
    // Logged directly and before the Post, so this entry comes ahead of whatever the loop does
    // with the posted work.
    log.Add("read task: connect");
    ui.Post(onLoop("connected as " + e.Client->Self->Name));
  };
  // The name is read here and captured by value, so the posted function never touches the User
  // object from the loop's thread.
  listener->UserChange = [&](const quorle::UserChangeEvent& e) { ui.Post(onLoop("user " + e.User->Name)); };
  listener->Disconnect = [&](const quorle::DisconnectEvent&) { ui.Post(onLoop("disconnected")); };
  auto detach = config->Listeners.Attach(listener);

  std::shared_ptr<quorle::Client> client;
  manager.onDone = [&](uiterm::Ui&) {
    loopThread = std::this_thread::get_id();
    auto r = quorletest::Dial((*server)->Address(), "poster", quorletest::DialOptions::With(config));
    if (!r) {
      log.Add("dial failed: " + r.error().Message());
      return;
    }
    client = *r;
    log.Add("dial returned");
  };
  // Run blocks until the interface is closed, so it gets a thread of its own and leaves this one
  // free to answer the dial.
  std::jthread runner([&] {
    ui.Run(nullptr);
    log.Add("run returned");
  });

  ASSERT_TRUE((*server)->Accept());
  ASSERT_TRUE((*server)->Handshake());
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  MumbleProto::UserState self;
  // Session 1 appears both here and in the sync below, which ties the user named "poster" to the
  // client's own Self.
  self.set_session(1);
  self.set_name("poster");
  self.set_channel_id(0);
  MumbleProto::ServerSync sync;
  sync.set_session(1);
  ASSERT_TRUE((*server)->Send(root));
  ASSERT_TRUE((*server)->Send(self));
  ASSERT_TRUE((*server)->Send(sync));
  // Waiting before the next message is sent keeps the two posts apart and the log order fixed.
  ASSERT_TRUE(log.WaitFor("loop: connected as poster"));
  MumbleProto::UserState other;
  other.set_session(2);
  other.set_name("other");
  other.set_channel_id(0);
  ASSERT_TRUE((*server)->Send(other));
  ASSERT_TRUE(log.WaitFor("loop: user other"));
  (*server)->Close();
  ASSERT_TRUE(log.WaitFor("loop: disconnected"));
  // ElementsAre wants exactly these five entries in this order: an "elsewhere:" label, a failed
  // dial or an extra user event would all break the match.
  EXPECT_THAT(log.Take(), ElementsAre("read task: connect", "dial returned", "loop: connected as poster",
                                      "loop: user other", "loop: disconnected"));
  ui.Close();
  ASSERT_TRUE(log.WaitFor("run returned"));
  runner.join();
  // client was assigned on the loop's thread; it is read here only after the join, so the two
  // accesses cannot overlap.
  quorletest::Hangup(client);
  detach->Detach();
}

}  // namespace

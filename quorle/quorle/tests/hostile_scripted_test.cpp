// A scripted server that means harm: frames a real server would relay from a
// careless administrator, or that only a hostile one sends. The session must
// survive each of them (or end with its cause told), and nothing may grow
// past its bound.

#include <gtest/gtest.h>

#include <thread>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "session_util.h"
#include "testing/events.h"
#include "testing/scripted.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using quorletest::EventLog;
using quorletest::ScriptedServer;
using quorletest::ScriptedSession;
using quorletest::ScriptedSessionOptions;
using quorletest::StartScriptedSession;
using sessiontest::Eventually;

std::unique_ptr<ScriptedSession> Session(ScriptedSessionOptions o = {}) {
  auto s = StartScriptedSession(std::move(o));
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

MumbleProto::ChannelState ChannelMsg(uint32_t id, std::optional<uint32_t> parent,
                                     const std::string& name = "") {
  MumbleProto::ChannelState m;
  m.set_channel_id(id);
  if (parent) m.set_parent(*parent);
  if (!name.empty()) m.set_name(name);
  return m;
}

// A channel the client reports once it has handled every frame before it.
void ExpectStillReading(ScriptedSession& s, uint32_t markerId) {
  ASSERT_TRUE(s.server->Send(ChannelMsg(markerId, 0, "marker")));
  EXPECT_TRUE(s.log->WaitFor([&](const EventLog& l) {
    for (const auto& e : l.channels()) {
      if (e.event.Channel->ID == markerId) return true;
    }
    return false;
  })) << "the session stopped handling frames";
  EXPECT_TRUE(s.log->Disconnects().empty());
  EXPECT_EQ(s.client->State(), StateSynced);
}

TEST(HostileServer, ChannelLinkedToItselfIsRemovedSafely) {
  struct Case {
    std::string what;
    std::function<void(MumbleProto::ChannelState&)> link;
  } cases[] = {
      {"links", [](auto& m) { m.add_links(5); }},
      {"links_add", [](auto& m) { m.add_links_add(5); }},
      {"itself and another",
       [](auto& m) {
         m.add_links_add(6);
         m.add_links_add(5);
       }},
  };
  uint32_t marker = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Session();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->server->Send(ChannelMsg(5, 0, "mirror")));
    ASSERT_TRUE(s->server->Send(ChannelMsg(6, 0, "other")));
    auto link = ChannelMsg(5, std::nullopt);
    c.link(link);
    ASSERT_TRUE(s->server->Send(link));
    ExpectStillReading(*s, marker++);
    s->client->Do([&] {
      const auto& five = s->client->Channels.at(5);
      EXPECT_FALSE(five->Links.contains(5));
    });
    MumbleProto::ChannelRemove rm;
    rm.set_channel_id(5);
    ASSERT_TRUE(s->server->Send(rm));
    ExpectStillReading(*s, marker++);
    s->client->Do([&] {
      EXPECT_FALSE(s->client->Channels.contains(5));
      EXPECT_TRUE(s->client->Channels.at(6)->Links.empty());
    });
  }
}

}  // namespace
}  // namespace quorle

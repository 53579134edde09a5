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

TEST(HostileServer, PingsWithTimestampsNotOursLeaveTheRoundTripAlone) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  for (uint64_t ts : {uint64_t{1} << 63, ~uint64_t{0}, (uint64_t{1} << 63) | 77}) {
    MumbleProto::Ping p;
    p.set_timestamp(ts);
    ASSERT_TRUE(s->server->Send(p));
  }
  ExpectStillReading(*s, 100);
  EXPECT_EQ(s->client->tcpPacketsReceived.load(), 3u);
  EXPECT_EQ(s->client->PingAverage(), 0.0f);
  EXPECT_EQ(s->client->PingVariance(), 0.0f);
}

TEST(HostileServer, ParentLoopsLeaveTheMirrorATree) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  auto& srv = *s->server;
  ASSERT_TRUE(srv.Send(ChannelMsg(1, 0, "a")));
  ASSERT_TRUE(srv.Send(ChannelMsg(2, 1, "a")));
  ASSERT_TRUE(srv.Send(ChannelMsg(1, 2)));       // A under its child B
  ASSERT_TRUE(srv.Send(ChannelMsg(2, 2)));       // B under itself
  ASSERT_TRUE(srv.Send(ChannelMsg(0, 2)));       // the root under its grandchild
  ASSERT_TRUE(srv.Send(ChannelMsg(3, 3, "c")));  // a new one under itself
  ExpectStillReading(*s, 100);
  s->client->Do([&] {
    auto& chs = s->client->Channels;
    EXPECT_EQ(chs.at(0)->Parent(), nullptr);
    EXPECT_EQ(chs.at(1)->Parent(), chs.at(0));
    EXPECT_EQ(chs.at(2)->Parent(), chs.at(1));
    EXPECT_EQ(chs.at(3)->Parent(), chs.at(0));
    EXPECT_EQ(chs.Find({"a", "a"}), chs.at(2));
    EXPECT_EQ(chs.Find(std::vector<std::string>(100000, "a")), nullptr);
  });
  for (const auto& e : s->log->Channels()) {
    if (e.event.Channel->ID <= 3 && e.event.Type.Has(ChannelChangeMoved)) {
      EXPECT_TRUE(e.event.Type.Has(ChannelChangeCreated))
          << "channel " << e.event.Channel->ID << " reported moved";
    }
  }
}

}  // namespace
}  // namespace quorle

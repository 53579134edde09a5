// A scripted server that means harm: frames a real server would relay from a
// careless administrator, or that only a hostile one sends. The session must
// survive each of them (or end with its cause told), and nothing may grow
// past its bound.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorleutil/listener.h"
#include "scripted_util.h"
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
using sessiontest::ChannelMsg;
using sessiontest::Eventually;
using sessiontest::ExpectStillReading;
using sessiontest::Session;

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

// Lists of links that each name only the next channel of a ring, then the
// ring removed: no channel may still name a removed one, and the removed
// ones must go with the session instead of holding each other.
TEST(HostileServer, OneSidedLinkListsLeaveNothingBehind) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  const uint32_t ring[] = {5, 7, 9};
  for (uint32_t id : ring) ASSERT_TRUE(s->server->Send(ChannelMsg(id, 0, "ring")));
  ASSERT_TRUE(s->server->Send(ChannelMsg(6, 0, "outside")));
  for (size_t i = 0; i < std::size(ring); ++i) {
    auto m = ChannelMsg(ring[i], std::nullopt);
    m.add_links(ring[(i + 1) % std::size(ring)]);
    if (i == 0) m.add_links(6);
    ASSERT_TRUE(s->server->Send(m));
  }
  ExpectStillReading(*s, 100);
  std::vector<std::weak_ptr<Channel>> held;
  s->client->Do([&] {
    const auto& chs = s->client->Channels;
    for (uint32_t id : ring) held.push_back(chs.at(id));
    auto ids = [&](uint32_t id) {
      std::set<uint32_t> out;
      for (const auto& [lid, l] : chs.at(id)->Links) out.insert(lid);
      return out;
    };
    // Each list replaces its channel's links on both sides: 7's list drops
    // 5, and 9's then drops 7.
    EXPECT_EQ(ids(5), (std::set<uint32_t>{6, 9}));
    EXPECT_EQ(ids(6), std::set<uint32_t>{5});
    EXPECT_EQ(ids(7), std::set<uint32_t>{});
    EXPECT_EQ(ids(9), std::set<uint32_t>{5});
  });
  for (uint32_t id : ring) {
    MumbleProto::ChannelRemove rm;
    rm.set_channel_id(id);
    ASSERT_TRUE(s->server->Send(rm));
  }
  ExpectStillReading(*s, 101);
  s->client->Do([&] {
    for (const auto& [id, ch] : s->client->Channels) {
      for (uint32_t gone : ring) EXPECT_FALSE(ch->Links.contains(gone)) << id << " still links " << gone;
    }
  });
  s.reset();
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].expired()) << "channel " << ring[i];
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
  EXPECT_EQ(quorle::internal::state(*s->client).tcpPacketsReceived.load(), 3u);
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

TEST(HostileServer, ServerThatStopsReadingEndsTheSessionAtTheWriteDeadline) {
  ScriptedSessionOptions o;
  o.configure = [](Config& c) { c.WriteTimeout = 300ms; };
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  // The server reads nothing more; a sender fills the socket buffers and then
  // waits on the full connection.
  std::atomic<int> sent{0};
  std::jthread sender([&](std::stop_token st) {
    MumbleProto::TextMessage m;
    m.set_message(std::string(1 << 20, 'x'));
    while (!st.stop_requested() && s->client->Conn->WriteProto(m)) ++sent;
  });
  const bool ended = s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }, 20s);
  if (!ended) (void)s->client->Disconnect();  // releases the writer, so the test ends
  sender.join();                              // its write failed once the session ended
  ASSERT_TRUE(ended) << "the writer was still held after " << sent.load() << " frames";
  auto ds = s->log->Disconnects();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].event.Type, DisconnectError);
  EXPECT_EQ(ds[0].event.String, ErrWriteDeadline.text);
  EXPECT_EQ(s->client->State(), StateDisconnected);
  // Later writers fail at once instead of waiting their turn.
  MumbleProto::TextMessage m;
  m.set_message("late");
  EXPECT_FALSE(s->client->Conn->WriteProto(m));
}

TEST(HostileServer, SendingNeverWaitsForAServerThatStopsReading) {
  // As the program's loop sends: each send hands its frame over and returns,
  // however full the connection; past the queue's bound a send is refused,
  // and the session still ends at the write deadline.
  constexpr auto kWriteTimeout = 3s;
  ScriptedSessionOptions o;
  o.configure = [&](Config& c) { c.WriteTimeout = kWriteTimeout; };
  // The queue's bound must be reached well before the write deadline ends
  // the session, on a sanitised build on a loaded machine too: a small
  // receive buffer on the server's side and a few big frames fill it in a
  // dozen sends.
  o.server.receiveBuffer = 4096;
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  MumbleProto::TextMessage m;
  m.set_message(std::string(1 << 20, 'x'));
  std::chrono::steady_clock::duration longest{};
  std::optional<Error> refused;
  const auto start = std::chrono::steady_clock::now();
  while (!refused && std::chrono::steady_clock::now() - start < kWriteTimeout) {
    const auto t = std::chrono::steady_clock::now();
    auto r = s->client->Conn->WriteProto(m);
    longest = std::max(longest, std::chrono::steady_clock::now() - t);
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused) << "more than " << Conn::kMaxQueuedBytes << " bytes were taken";
  EXPECT_TRUE(*refused == ErrSendQueueFull) << refused->Message();
  // Far below the deadline that a write on the caller's thread would wait.
  EXPECT_LT(longest, kWriteTimeout / 2);
  ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }, 20s));
  auto ds = s->log->Disconnects();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].event.String, ErrWriteDeadline.text);
}

TEST(HostileServer, WhatWasSentJustBeforeTheEndStillGoesOut) {
  // Sends are queued now; ending the session lets the queue out first.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Disconnect");
    auto s = Session();
    ASSERT_NE(s, nullptr);
    MumbleProto::TextMessage m;
    m.set_message("last words");
    ASSERT_TRUE(s->client->Conn->WriteProto(m));
    if (close)
      ASSERT_TRUE(s->client->Close());
    else
      ASSERT_TRUE(s->client->Disconnect());
    auto got = s->server->Read<MumbleProto::TextMessage>();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->message(), "last words");
  }
}

TEST(HostileServer, DisconnectCarriesTheCause) {
  struct Case {
    std::string what;
    std::function<void(ScriptedSession&)> play;
    std::string_view cause;
  } cases[] = {
      {"one byte over the limit",
       [](ScriptedSession& s) { ASSERT_TRUE(s.server->SendHeader(MsgChannelState, 10485761)); },
       ErrPacketTooLarge.text},
      {"length 0xFFFFFFFF",
       [](ScriptedSession& s) { ASSERT_TRUE(s.server->SendHeader(MsgChannelState, 0xFFFFFFFFu)); },
       ErrPacketTooLarge.text},
      {"read deadline (300 ms, set on synchronisation)", [](ScriptedSession&) {}, ErrDeadline.text},
      {"server hangs up", [](ScriptedSession& s) { s.server->Close(); }, ErrEndOfStream.text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSessionOptions o;
    if (c.cause == ErrDeadline.text) {
      o.configure = [](Config& cfg) {
        auto l = std::make_shared<quorleutil::Listener>();
        l->Connect = [](const ConnectEvent& e) { e.Client->Conn->Timeout = 300ms; };
        cfg.Attach(l);
      };
    }
    auto s = Session(o);
    ASSERT_NE(s, nullptr);
    c.play(*s);
    ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }, 5s));
    auto ds = s->log->Disconnects();
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].event.Type, DisconnectError);
    EXPECT_EQ(ds[0].event.String, c.cause);
  }
  // The user's own disconnection has no cause to tell.
  auto s = Session();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->client->Disconnect());
  ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }, 5s));
  EXPECT_EQ(s->log->Disconnects()[0].event.Type, DisconnectUser);
  EXPECT_EQ(s->log->Disconnects()[0].event.String, "");
}

TEST(HostileServer, RejectionReasonHasAPrintableForm) {
  auto server = ScriptedServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  quorletest::AsyncDial dial((*server)->Address(), "scripted",
                             quorletest::DialOptions::With(Dialer{5s, std::nullopt}));
  ASSERT_TRUE((*server)->Accept());
  ASSERT_TRUE((*server)->Handshake());
  const std::string reason("\x1b]0;owned\x07\x1b[2J\0\xff\xc2\x9b", 18);
  MumbleProto::Reject r;
  r.set_type(MumbleProto::Reject::ServerFull);
  r.set_reason(reason);
  // Sent as bytes: the schema would refuse a string that is not UTF-8.
  ASSERT_TRUE((*server)->SendFrame(MsgReject, r.SerializePartialAsString()));
  auto out = dial.Wait(5s);
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  const Error& e = out->error();
  ASSERT_NE(e.AsReject(), nullptr);
  EXPECT_EQ(e.AsReject()->Reason, reason);  // raw, as the server sent it
  const std::string p = e.Printable();
  for (unsigned char b : p) EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b);
  EXPECT_EQ(p, "server full: \xe2\x90\x9b]0;owned\xe2\x90\x87\xe2\x90\x9b[2J\xe2\x90\x80\xef\xbf\xbd\\x9B");
}

}  // namespace
}  // namespace quorle

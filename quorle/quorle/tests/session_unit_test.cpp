/*
 * Checks the client's session layer without a real server, from error texts, flag sets, audio
 * sizing, listener lists and the state lock up to ping statistics and the session's start and end.
 * The session tests mostly build a Harness, either already synced or, with false, still waiting
 * for the handshake. They push messages in with feed, or raw bytes with dispatch, then compare the
 * client's state with the events its recorder kept. Where the read loop matters, readRoutine runs
 * on a thread of its own and is joined before its results are read. A handshake outcome travels
 * over the connect channel, which the tests receive from or find closed.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorleutil/autobitrate.h"
#include "testutil.h"

namespace quorle {
namespace {

using testutil::Harness;

// The reason is appended after a colon only when it is not empty, and a type without a text of its
// own shows its number, negative ones included. Wrapping the RejectError in an Error must keep
// both the text and the type, so callers can still branch on the number through AsReject.
TEST(RejectError, Texts) {
  struct Case {
    int32_t type;
    std::string reason, text;
  } cases[] = {
      {0, "", "none"},
      {1, "", "wrong client version"},
      {2, "", "invalid username"},
      {3, "", "incorrect user credentials"},
      {4, "go away", "incorrect server password: go away"},
      {5, "", "username in use"},
      {6, "", "server full"},
      {7, "", "no certificate"},
      {8, "", "authenticator fail"},
      {42, "", "unknown type 42"},
      {-3, "x", "unknown type -3: x"},
  };
  for (const auto& c : cases) {
    RejectError r{c.type, c.reason};
    EXPECT_EQ(r.Error(), c.text);
    Error e(r);
    EXPECT_EQ(e.Message(), c.text);
    ASSERT_NE(e.AsReject(), nullptr);
    EXPECT_EQ(e.AsReject()->Type, c.type);
  }
}

// Equality follows which sentinel an Error was made from, not what it says. An Error built from a
// copy of the same text prints the same message yet compares unequal, so code that tests for a
// sentinel must be handed the sentinel itself.
TEST(Errors, SentinelsCompareByIdentity) {
  Error a(errInvalidProtobuf);
  Error sameText(std::string(errInvalidProtobuf.text));
  EXPECT_TRUE(a == errInvalidProtobuf);
  EXPECT_FALSE(sameText == errInvalidProtobuf);
  EXPECT_FALSE(a == errIncompleteProtobuf);
  EXPECT_EQ(a.Message(), sameText.Message());
}

// Has asks for all the given bits, not for one of them: joined holds Connected but not Name, so
// asking for both fails. A ban carries the error and kick bits as well, which means a check for a
// kick with Has also matches a ban.
TEST(ChangeSets, HasIsEveryBit) {
  EXPECT_TRUE(DisconnectBanned.Has(DisconnectError));
  EXPECT_TRUE(DisconnectBanned.Has(DisconnectKicked));
  EXPECT_FALSE(DisconnectKicked.Has(DisconnectError));
  const UserChangeType joined = UserChangeConnected | UserChangeChannel;
  EXPECT_EQ(joined.value, 129);
  EXPECT_TRUE(joined.Has(UserChangeConnected | UserChangeChannel));
  EXPECT_FALSE(joined.Has(UserChangeConnected | UserChangeName));
  EXPECT_TRUE(Permission(0x206).Has(PermissionTraverse | PermissionEnter | PermissionTextMessage));
}

// Frame sizes count whole 10 ms steps of 480 samples, rounded down: 15 ms gives 480 like 10 ms,
// and 5 ms gives 0.
TEST(Config, AudioFrameSizeAndAutoBitrate) {
  auto cfg = NewConfig();
  EXPECT_EQ(cfg->Buffers, 8);
  EXPECT_EQ(cfg->AudioDataBytes.load(), 40);
  struct {
    int ms;
    int samples;
  } sizes[] = {{10, 480}, {20, 960}, {15, 480}, {5, 0}};
  for (auto s : sizes) {
    cfg->AudioInterval = std::chrono::milliseconds(s.ms);
    EXPECT_EQ(cfg->AudioFrameSize(), s.samples) << s.ms;
  }
  cfg->AudioInterval = std::chrono::milliseconds(10);

  Harness h;
  h.config->Attach(quorleutil::AutoBitrate());
  ConnectEvent e;
  e.Client = h.client;
  quorleutil::AutoBitrate()->OnConnect(e);  // no bit rate: unchanged
  EXPECT_EQ(h.config->AudioDataBytes.load(), 40);
  // The byte count is what the rate leaves for audio and has no floor at zero: 72000 gives 43
  // bytes, while 30000 gives -7.
  for (auto [rate, bytes] : {std::pair{72000, 43}, std::pair{30000, -7}}) {
    e.MaximumBitrate = rate;
    quorleutil::AutoBitrate()->OnConnect(e);
    EXPECT_EQ(h.config->AudioDataBytes.load(), bytes) << rate;
  }
}

// B detaches itself while the first event is being delivered. C must still get that event, and the
// second round must skip only B, which gives A, B, C and then A, C.
TEST(Listeners, OrderAndDetachInsideCallback) {
  Listeners list;
  std::vector<std::string> calls;
  std::shared_ptr<Detacher> bItem;
  auto mk = [&](std::string name, bool detachSelf) {
    auto l = std::make_shared<quorleutil::Listener>();
    // The name and the flag are captured by value because they are gone once mk returns. bItem
    // goes by reference because Attach fills it only after this callback exists.
    l->Connect = [&calls, name, detachSelf, &bItem](const ConnectEvent&) {
      calls.push_back(name);
      if (detachSelf) bItem->Detach();
    };
    return l;
  };
  list.Attach(mk("A", false));
  bItem = list.Attach(mk("B", true));
  list.Attach(mk("C", false));
  quorle::internal::Access::onConnect(list, ConnectEvent{});
  quorle::internal::Access::onConnect(list, ConnectEvent{});
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C", "A", "C"}));
}

// The listener owns its Detacher, so a Detacher that went on owning the listener after Detach
// would form a cycle that never frees. The list outlives the check and still has another entry, so
// the expired weak pointer also shows that the list let go of its own reference.
TEST(Listeners, DetachedListenerThatKeepsItsDetacherIsFreed) {
  Listeners list;
  struct Self : quorleutil::Listener {
    std::shared_ptr<Detacher> item;
  };
  auto l = std::make_shared<Self>();
  std::weak_ptr<Self> weak = l;
  l->item = list.Attach(l);
  list.Attach(std::make_shared<quorleutil::Listener>());
  l->item->Detach();
  l.reset();
  EXPECT_TRUE(weak.expired());
}

// Readers share the lock, and a writer gets in only after the last of them leaves, whichever
// thread that is. If the last RUnlock failed to let the writer in, joining the writer would hang.
TEST(StateLock, LastReaderReleasesWriter) {
  rpwMutex m;
  m.RLock();
  std::atomic<bool> wrote{false};
  std::thread other([&] {
    m.RLock();  // joins while the first reader is inside
    m.RUnlock();
  });
  other.join();
  std::thread writer([&] {
    m.Lock();
    wrote = true;
    m.Unlock();
  });
  // Gives the writer time to reach Lock. A slow start cannot fail the next check, since the flag
  // is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(wrote.load());
  // Released from a different thread than the one that took w.
  std::thread([&] { m.RUnlock(); }).join();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// Builds a ping stamped in nanoseconds since the epoch, ms milliseconds in the past, so the client
// measures about that round trip when it handles the message at once.
MumbleProto::Ping pingAgo(double ms) {
  using namespace std::chrono;
  MumbleProto::Ping p;
  const auto t =
      system_clock::now() - duration_cast<system_clock::duration>(duration<double, std::milli>(ms));
  p.set_timestamp(uint64_t(duration_cast<nanoseconds>(t.time_since_epoch()).count()));
  return p;
}

// Variance divides by the number of samples: 10, 20 and 30 lie 10, 0 and 10 from their mean, so it
// is 200 / 3 = 66.67. The tolerances absorb the time that passes between stamping a ping and
// handling it.
TEST(Ping, RoundTripWindow) {
  Harness h;
  for (double ms : {10.0, 20.0, 30.0}) ASSERT_TRUE(h.feed(MsgPing, pingAgo(ms)));
  EXPECT_NEAR(h.client->PingAverage(), 20.0, 0.5);
  EXPECT_NEAR(h.client->PingVariance(), 66.67, 2.0);
  EXPECT_EQ(quorle::internal::state(*h.client).tcpPacketsReceived.load(), 3u);

  // A ping without a timestamp counts and leaves its slot as it was.
  ASSERT_TRUE(h.feed(MsgPing, MumbleProto::Ping()));
  ASSERT_TRUE(h.feed(MsgPing, pingAgo(40)));
  EXPECT_EQ(quorle::internal::state(*h.client).tcpPacketsReceived.load(), 5u);
  EXPECT_NEAR(quorle::internal::state(*h.client).tcpPingTimes[4], 40.0, 0.5);
  // The fourth ping had no timestamp, yet it used up slot 3. That zero counts in the average
  // below: 100 / 5 = 20.
  EXPECT_EQ(quorle::internal::state(*h.client).tcpPingTimes[3], 0.0f);
  EXPECT_NEAR(h.client->PingAverage(), (10 + 20 + 30 + 0 + 40) / 5.0, 0.5);
}

// The thirteenth ping pushes the 1000 ms sample out of the window. Had it stayed, the average
// would be far above 10.
TEST(Ping, OnlyTheLastTwelveCount) {
  Harness h;
  ASSERT_TRUE(h.feed(MsgPing, pingAgo(1000)));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(h.feed(MsgPing, pingAgo(10)));
  EXPECT_NEAR(h.client->PingAverage(), 10.0, 0.5);
  EXPECT_LT(h.client->PingVariance(), 1.0f);
}

TEST(Ping, TimestampsNotOursCountAsPingsWithoutOne) {
  const uint64_t future =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                                .count());
  // The first three values do not fit a signed 64-bit count of nanoseconds, and the last lies an
  // hour ahead. Used unchecked, they would give a nonsensical or negative round trip.
  const uint64_t cases[] = {uint64_t{1} << 63, (uint64_t{1} << 63) + 12345, ~uint64_t{0}, future};
  // The same two samples with an untimed ping after them.
  Harness want;
  for (double ms : {10.0, 30.0}) ASSERT_TRUE(want.feed(MsgPing, pingAgo(ms)));
  ASSERT_TRUE(want.feed(MsgPing, MumbleProto::Ping()));
  for (uint64_t ts : cases) {
    SCOPED_TRACE(ts);
    Harness h;
    for (double ms : {10.0, 30.0}) ASSERT_TRUE(h.feed(MsgPing, pingAgo(ms)));
    MumbleProto::Ping p;
    p.set_timestamp(ts);
    ASSERT_TRUE(h.feed(MsgPing, p));
    EXPECT_EQ(quorle::internal::state(*h.client).tcpPacketsReceived.load(), 3u);
    // The bad ping takes slot 2 but stores nothing there, so the average is (10 + 30 + 0) / 3,
    // about 13.3, the same as in the reference harness.
    EXPECT_EQ(quorle::internal::state(*h.client).tcpPingTimes[2], 0.0f);
    EXPECT_NEAR(h.client->PingAverage(), want.client->PingAverage(), 0.5);
    EXPECT_NEAR(h.client->PingVariance(), want.client->PingVariance(), 5.0);
  }
}

// The counter starts three below the 32-bit wrap, so twenty pings leave it at 17. Being small
// again after the wrap must not make the window look partly filled or start it over.
TEST(Ping, CounterWrapLeavesTheWindowInPlace) {
  Harness h;
  // As after four billion pings.
  quorle::internal::state(*h.client).tcpPacketsReceived.store(0xFFFFFFFDu);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h.feed(MsgPing, pingAgo(i < 10 ? 50 : 10)));
  EXPECT_EQ(quorle::internal::state(*h.client).tcpPacketsReceived.load(), 17u);
  // The last twelve: two of 50 ms and ten of 10 ms.
  EXPECT_NEAR(h.client->PingAverage(), (2 * 50 + 10 * 10) / 12.0, 0.5);
  // Slot 0 still holds one of the old 50 ms samples and slot 11 one of the new 10 ms ones, so the
  // order of the window survives the wrap.
  EXPECT_NEAR(quorle::internal::state(*h.client).tcpPingTimes[0], 50.0, 0.5);
  EXPECT_NEAR(quorle::internal::state(*h.client).tcpPingTimes[11], 10.0, 0.5);
}

// A reject only has meaning during the handshake. Afterwards the handler reports an error, but the
// session carries on.
TEST(Session, RejectAfterSyncIsIgnored) {
  Harness h;  // synced
  MumbleProto::Reject r;
  r.set_type(MumbleProto::Reject::ServerFull);
  auto res = h.feed(MsgReject, r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error() == errInvalidProtobuf);
  EXPECT_TRUE(h.peer->Write(std::vector<uint8_t>{0}));  // connection still open
}

// With the connect channel already closed, handing over the rejection must neither block nor fail,
// and the connection is closed all the same.
TEST(Session, RejectWithNobodyWaitingDoesNotBlock) {
  Harness h(false);
  quorle::internal::state(*h.client).connect.Close();  // the dialer gave up
  MumbleProto::Reject r;
  r.set_type(MumbleProto::Reject::WrongServerPW);
  EXPECT_TRUE(h.feed(MsgReject, r));
  EXPECT_FALSE(h.peer->Write(std::vector<uint8_t>{0}));  // the client closed the connection
}

TEST(Session, RejectIsHandedToTheWaitingDialer) {
  Harness h(false);
  std::optional<RejectError> got;
  // Recv blocks until the handler delivers the rejection, so it needs its own thread. Joining that
  // thread before got is read makes the read free of a race.
  std::thread dialer([&] { got = quorle::internal::state(*h.client).connect.Recv(); });
  MumbleProto::Reject r;
  r.set_type(MumbleProto::Reject::UsernameInUse);
  r.set_reason("taken");
  EXPECT_TRUE(h.feed(MsgReject, r));
  dialer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Error(*got).Message(), "username in use: taken");
}

TEST(Session, RejectTypeOutsideTheSchemaKeepsItsNumber) {
  Harness h(false);
  std::optional<RejectError> got;
  std::thread dialer([&] { got = quorle::internal::state(*h.client).connect.Recv(); });
  // The bytes are written by hand because 42 is no member of the generated enum. Proto2 parsing
  // puts an unlisted enum value among the unknown fields, so the handler has to recover the number
  // from there.
  const uint8_t payload[] = {0x08, 42};  // field 1 (type) = 42, not a listed value
  EXPECT_TRUE(quorle::internal::Access::dispatch(*h.client, MsgReject, payload));
  dialer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Error(*got).Message(), "unknown type 42");
}

// The client must survive inside a callback after its owner has let go, then end its session and
// be destroyed, with exactly one Disconnect event.
TEST(Session, LastReferenceDroppedWhileAListenerRuns) {
  auto config = NewConfig();
  std::promise<void> inListener, released;
  auto l = std::make_shared<quorleutil::Listener>();
  std::atomic<int> disconnects{0};
  l->UserChange = [&](const UserChangeEvent&) {
    // A promise can be set only once, so this test relies on a single UserChange event, the one
    // for the user sent below.
    inListener.set_value();
    released.get_future().wait();
  };
  l->Disconnect = [&](const DisconnectEvent&) { ++disconnects; };
  config->Attach(l);
  auto [a, b] = MemoryPipe();
  auto peer = std::move(b);
  auto client = quorle::internal::Access::newClient(config, std::move(a));
  std::weak_ptr<Client> weak = client;
  // Set by hand in place of a handshake, because user events are held back until the client is
  // synced.
  quorle::internal::state(*client).state_.store(StateSynced);
  quorle::internal::Access::startReadTask(*client);
  Conn server(std::move(peer));
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  ASSERT_TRUE(server.WriteProto(root));
  MumbleProto::UserState u;
  u.set_session(1);
  ASSERT_TRUE(server.WriteProto(u));
  inListener.get_future().wait();
  client.reset();  // the event now holds the last reference
  released.set_value();
  // The read task ends the session and lets the client go; the server sees
  // its connection closed.
  EXPECT_FALSE(server.ReadPacket());
  // The client is released on another task at some point after the connection closes, so this
  // polls for about a second rather than checking once.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(disconnects.load(), 1);
}

// ServerSync names the client's own session, so user 7 has to be known before it arrives for Self
// to be found. A second ServerSync is an error and must not raise another connect event.
TEST(Session, ServerSyncReleasesOnceAndSetsSelf) {
  Harness h(false);
  ASSERT_TRUE(h.channel(0, std::nullopt, "Root"));
  ASSERT_TRUE(h.user(7, 0, "me"));
  EXPECT_TRUE(h.rec->users().empty());  // held back before synchronisation
  MumbleProto::ServerSync s;
  s.set_session(7);
  s.set_welcome_text("hi");
  ASSERT_TRUE(h.feed(MsgServerSync, s));
  EXPECT_EQ(h.client->State(), StateSynced);
  ASSERT_TRUE(h.client->Self);
  EXPECT_EQ(h.client->Self->Name, "me");
  ASSERT_EQ(h.rec->connects().size(), 1u);
  EXPECT_EQ(h.rec->connects()[0].event.WelcomeMessage, "hi");
  EXPECT_FALSE(h.rec->connects()[0].event.MaximumBitrate);
  EXPECT_TRUE(quorle::internal::state(*h.client).connect.Closed());
  EXPECT_FALSE(h.feed(MsgServerSync, s));
  EXPECT_EQ(h.rec->connects().size(), 1u);
  // After synchronisation the same state messages give events.
  ASSERT_TRUE(h.user(8, 0, "other"));
  ASSERT_EQ(h.rec->users().size(), 1u);
  // 129 is connected plus channel, as in the flag test above, and 64 adds a third change, for 193
  // in total.
  EXPECT_EQ(h.rec->users()[0].event.Type.value, 129 | 64);
}

// However the loop ends, the state becomes disconnected and the connect channel is closed, which
// frees a dialer still waiting on it. A Disconnect event follows only if the client had synced,
// and its type tells a local Disconnect from a lost connection.
TEST(Session, ReadLoopEndDeliversOneDisconnect) {
  struct Case {
    std::string name;
    bool synced;
    std::function<void(Harness&)> act;
    std::optional<DisconnectType> want;
  } cases[] = {
      {"server closes", true, [](Harness& h) { h.peer->Close(); }, DisconnectError},
      {"user disconnects", true, [](Harness& h) { ASSERT_TRUE(h.client->Disconnect()); }, DisconnectUser},
      {"never synced", false, [](Harness& h) { h.peer->Close(); }, std::nullopt},
  };
  for (auto& tc : cases) {
    Harness h(tc.synced);
    std::thread reader([&] { quorle::internal::Access::readRoutine(*h.client); });
    tc.act(h);
    reader.join();
    EXPECT_EQ(h.client->State(), StateDisconnected) << tc.name;
    EXPECT_TRUE(quorle::internal::state(*h.client).connect.Closed()) << tc.name;
    if (tc.want) {
      ASSERT_EQ(h.rec->disconnects().size(), 1u) << tc.name;
      EXPECT_EQ(h.rec->disconnects()[0].event.Type, *tc.want) << tc.name;
    } else {
      EXPECT_TRUE(h.rec->disconnects().empty()) << tc.name;
    }
    auto again = h.client->Disconnect();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "quorle: client is already disconnected");
  }
}

TEST(Session, KickedOrBannedSelf) {
  for (bool ban : {false, true}) {
    Harness h;
    ASSERT_TRUE(h.channel(0));
    ASSERT_TRUE(h.user(1, 0, "me"));
    ASSERT_TRUE(h.user(2, 0, "admin"));
    // This harness is synced without a ServerSync message, so Self is set by hand. Without it the
    // removal of session 1 would not count as the client's own.
    h.client->Self = h.client->Users.at(1);
    MumbleProto::UserRemove rm;
    rm.set_session(1);
    rm.set_actor(2);
    if (ban) rm.set_ban(true);
    ASSERT_TRUE(h.feed(MsgUserRemove, rm));
    std::thread reader([&] { quorle::internal::Access::readRoutine(*h.client); });
    h.peer->Close();
    reader.join();
    ASSERT_EQ(h.rec->disconnects().size(), 1u);
    // The removal is remembered until the read loop ends, and it then replaces the plain error
    // type that a closed connection gives. Comparing for equality matters here, since a ban would
    // also pass a Has check for a kick.
    EXPECT_EQ(h.rec->disconnects()[0].event.Type, ban ? DisconnectBanned : DisconnectKicked);
  }
}

// Type numbers the client does not know are skipped as success, up to the largest 16-bit value, so
// the handler lookup must stay within its bounds. Known types without a handler return a distinct
// error instead.
TEST(Session, UnknownAndUnimplementedTypes) {
  Harness h;
  const uint8_t junk[] = {1, 2, 3};
  EXPECT_TRUE(quorle::internal::Access::dispatch(*h.client, 26, junk));
  EXPECT_TRUE(quorle::internal::Access::dispatch(*h.client, 65535, junk));
  for (uint16_t t : {MsgAuthenticate, MsgContextAction, MsgVoiceTarget, MsgRequestBlob}) {
    auto r = quorle::internal::Access::dispatch(*h.client, t, junk);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == errUnimplementedHandler) << t;
  }
  // Garbage for a decoded type fails its decode and the session goes on.
  const uint8_t bad[] = {0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(quorle::internal::Access::dispatch(*h.client, MsgVersion, bad));
  EXPECT_FALSE(quorle::internal::Access::dispatch(*h.client, MsgCryptSetup, bad));
}

}  // namespace
}  // namespace quorle

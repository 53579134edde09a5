// Sessions against the scripted TLS server: the handshake as sent, every
// rejection, the dial's waits and time-outs, state before and after
// synchronisation, pings, and hostile or broken frames.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>

#include "Mumble.pb.h"
#include "quorle/audio.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorleutil/listener.h"
#include "scripted_util.h"
#include "session_util.h"
#include "testing/events.h"
#include "testing/scripted.h"
#include "voice_fakes.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorletest::AsyncDial;
using quorletest::DialOptions;
using quorletest::EventLog;
using quorletest::ScriptedServer;
using quorletest::ScriptedSession;
using quorletest::ScriptedSessionOptions;
using quorletest::StartScriptedSession;
using sessiontest::BaselineThreadCount;
using sessiontest::ChannelMsg;
using sessiontest::Eventually;
using sessiontest::ExpectStillReading;
using sessiontest::Session;
using sessiontest::Since;
using sessiontest::ThreadCount;
using sessiontest::ThreadsComeDownTo;

// Returns null after recording a failure, because an ASSERT macro can leave only a void function.
// ADD_FAILURE does not stop the test, so callers check the pointer with ASSERT_NE before using it.
std::unique_ptr<ScriptedServer> Listen(quorletest::ScriptedOptions o = {}) {
  auto s = ScriptedServer::Listen(o);
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

// Wall-clock nanoseconds since 1970, moved back by ago. It reads system_clock and not the steady
// Clock alias, since the result is compared with the stamps the client puts in its pings. Echoing
// NowNanos(20ms) to the client looks like the answer to a ping sent 20 ms ago, so the client
// measures a round trip of slightly more than 20 ms.
uint64_t NowNanos(std::chrono::milliseconds ago = 0ms) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   (std::chrono::system_clock::now() - ago).time_since_epoch())
                                   .count());
}

// Sets just the fields it is given, so that a message can be a partial update. UserMsg(2, 404, "")
// is a bare move with no name field, and UserMsg(2, std::nullopt, "") carries nothing but the
// session number.
MumbleProto::UserState UserMsg(uint32_t session, std::optional<uint32_t> channel, const std::string& name) {
  MumbleProto::UserState m;
  m.set_session(session);
  if (channel) m.set_channel_id(*channel);
  if (!name.empty()) m.set_name(name);
  return m;
}

TEST(ScriptedServer, HandshakeAsSent) {
  auto server = Listen();
  ASSERT_NE(server, nullptr);
  auto config = NewConfig();
  config->Tokens = {"tok1", "tok2"};
  // The dial runs in the background because this thread plays the server. A dial made directly
  // here would wait for a TLS answer that this same thread has yet to give.
  AsyncDial dial(server->Address(), "hand shaker", DialOptions::With(Dialer{5s, std::nullopt}, config));
  ASSERT_TRUE(server->Accept());
  // A host name is sent as SNI.
  EXPECT_EQ(server->ClientServerName(), "localhost");

  auto v = server->ReadFrame();
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->type, MsgVersion);
  MumbleProto::Version version;
  ASSERT_TRUE(version.ParseFromString(v->payload));
  ASSERT_TRUE(version.has_version() && version.has_release() && version.has_os() && version.has_os_version());
  EXPECT_EQ(version.version(), 66304u);
  EXPECT_EQ(version.release(), "quorle");
  EXPECT_EQ(version.os(), "linux");
#if defined(__x86_64__)
  // The architecture name is checked on x86-64 alone; on other machines the test asks only that
  // the field is present.
  EXPECT_EQ(version.os_version(), "amd64");
#endif

  auto a = server->ReadFrame();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->type, MsgAuthenticate);
  MumbleProto::Authenticate auth;
  ASSERT_TRUE(auth.ParseFromString(a->payload));
  EXPECT_EQ(auth.username(), "hand shaker");
  // Both present, also when empty.
  EXPECT_TRUE(auth.has_username());
  EXPECT_TRUE(auth.has_password());
  EXPECT_EQ(auth.password(), "");
  ASSERT_EQ(auth.tokens_size(), 2);
  EXPECT_EQ(auth.tokens(0), "tok1");
  EXPECT_EQ(auth.tokens(1), "tok2");
  EXPECT_EQ(auth.celt_versions_size(), 0);
  ASSERT_TRUE(auth.has_opus());
  // The expected flag is looked up rather than fixed: it follows whether an Opus codec is
  // registered in this process at the moment, and other tests here register one and remove it
  // again.
  EXPECT_EQ(auth.opus(), getAudioCodec(audioCodecIDOpus) != nullptr);

  // The first ping follows at once, before any ServerSync, with nothing received yet.
  auto p = server->ReadFrame();
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->type, MsgPing);
  MumbleProto::Ping ping;
  ASSERT_TRUE(ping.ParseFromString(p->payload));
  ASSERT_TRUE(ping.has_timestamp());
  // Both stamps become doubles before the subtraction. They are unsigned and either may be the
  // larger, so subtracting them as integers could wrap round to a huge value. Dividing by 1e6
  // turns nanoseconds into milliseconds.
  const double skewMs =
      std::abs(static_cast<double>(ping.timestamp()) - static_cast<double>(NowNanos())) / 1e6;
  EXPECT_LT(skewMs, 5000.0) << "the timestamp is not nanoseconds since 1970";
  ASSERT_TRUE(ping.has_tcp_packets());
  EXPECT_EQ(ping.tcp_packets(), 0u);
  EXPECT_TRUE(ping.has_tcp_ping_avg());
  EXPECT_TRUE(ping.has_tcp_ping_var());
  // The datagram figures go with it, all zero: no CryptSetup yet.
  ASSERT_TRUE(ping.has_good() && ping.has_late() && ping.has_lost() && ping.has_resync() &&
              ping.has_udp_packets() && ping.has_udp_ping_avg() && ping.has_udp_ping_var());
  EXPECT_EQ(ping.good() + ping.late() + ping.lost() + ping.resync() + ping.udp_packets(), 0u);
  EXPECT_EQ(ping.udp_ping_avg(), 0.0F);
  // No ServerSync was sent, so closing is what lets the dial return. The test checks that it comes
  // back within the wait, not how it ended.
  server->Close();
  auto out = dial.Wait(5s);
  ASSERT_TRUE(out);
}

TEST(ScriptedServer, NoServerNameForAnAddress) {
  auto server = Listen();
  ASSERT_NE(server, nullptr);
  AsyncDial dial(fmt::format("127.0.0.1:{}", server->Port()), "scripted",
                 DialOptions::With(Dialer{5s, std::nullopt}));
  ASSERT_TRUE(server->Accept());
  // The server_name extension of TLS takes host names, not literal addresses. The same server
  // dialled as localhost does receive a name, which HandshakeAsSent checks.
  EXPECT_EQ(server->ClientServerName(), "");
  server->Close();
  EXPECT_TRUE(dial.Wait(5s));
}

// The client's socket is in this process: find it by its two ports.
std::optional<int> SocketFd(uint16_t localPort, uint16_t remotePort) {
  // Linux only: the entries of this directory are named after the descriptors the process has
  // open. The list includes files, pipes and the directory handle of the iteration itself, which
  // the checks below sort out.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    // Fails for a descriptor that is not a socket. The family check drops IPv6 and Unix sockets,
    // whose addresses do not have the sockaddr_in layout read below.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET)
      continue;
    // A listening socket has no peer, so the server's listener drops out here.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0) continue;
    // Both ports must match in this order. The server's accepted socket is in the same process
    // with the two ports swapped, so comparing one port, or either order, could pick the wrong
    // end. The descriptor is lent: the connection still owns it, and the caller must not close it.
    if (ntohs(local.sin_port) == localPort && ntohs(remote.sin_port) == remotePort) return fd;
  }
  return std::nullopt;
}

TEST(ScriptedServer, ClientSocketSendsWithoutDelay) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  const std::string local = s->client->Conn->LocalAddr();
  // The last colon separates the port, so colons inside the host part would do no harm.
  const auto colon = local.rfind(':');
  ASSERT_NE(colon, std::string::npos) << local;
  EXPECT_EQ(s->client->Conn->RemoteAddr(), fmt::format("127.0.0.1:{}", s->server->Port()));
  auto fd = SocketFd(static_cast<uint16_t>(std::stoi(local.substr(colon + 1))),
                     static_cast<uint16_t>(s->server->Port()));
  ASSERT_TRUE(fd) << "no socket for " << local;
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0) << "small voice frames would wait for Nagle's algorithm";
}

TEST(ScriptedServer, EveryRejectionBecomesTheDialError) {
  // One rejection and the dial error it must become. A missing type means the field is left out of
  // the message, which reads as type 0. The text is the name of the type, followed by a colon and
  // the reason when there is one: type 6 with "Try later" gives "server full: Try later".
  struct Case {
    std::optional<int> type;
    std::string reason;
    std::string text;
  } cases[] = {
      {0, "", "none"},
      {1, "", "wrong client version"},
      {2, "", "invalid username"},
      {3, "", "incorrect user credentials"},
      {4, "Wrong password", "incorrect server password: Wrong password"},
      {5, "", "username in use"},
      {6, "Try later", "server full: Try later"},
      {7, "", "no certificate"},
      {8, "", "authenticator fail"},
      {42, "", "unknown type 42"},
      {std::nullopt, "", "none"},
      {std::nullopt, "no type given", "none: no type given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto server = Listen();
    ASSERT_NE(server, nullptr);
    auto config = NewConfig();
    auto log = EventLog::AttachTo(*config);
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(Dialer{5s, std::nullopt}, config));
    ASSERT_TRUE(server->Accept());
    ASSERT_TRUE(server->Handshake());
    MumbleProto::Reject r;
    // The generated setter accepts declared enum values only and asserts on others in debug
    // builds, so 42 cannot go through it and is appended by hand below.
    if (c.type && MumbleProto::Reject_RejectType_IsValid(*c.type)) {
      r.set_type(static_cast<MumbleProto::Reject_RejectType>(*c.type));
    }
    if (!c.reason.empty()) r.set_reason(c.reason);
    // An unknown enum number goes out as the plain varint it is.
    if (c.type && !MumbleProto::Reject_RejectType_IsValid(*c.type)) {
      std::string bytes = r.SerializePartialAsString();
      // The tag of field 1 with wire type 0, since 1 << 3 | 0 is 8. The value 42 is below 128 and
      // so fits in a varint of one byte. A proto2 parser does not store an undeclared enum number
      // in the field itself, so this case also checks that the number still reaches the error.
      bytes.push_back(0x08);
      bytes.push_back(static_cast<char>(*c.type));
      ASSERT_TRUE(server->SendFrame(MsgReject, bytes));
    } else {
      ASSERT_TRUE(server->Send(r));
    }
    auto out = dial.Wait(5s);
    ASSERT_TRUE(out) << "the dial did not return";
    ASSERT_FALSE(*out);
    EXPECT_EQ(out->error().Message(), c.text);
    ASSERT_NE(out->error().AsReject(), nullptr);
    EXPECT_EQ(out->error().AsReject()->Type, c.type.value_or(0));
    // The client hangs up, and a rejected session reports no disconnect.
    EXPECT_TRUE(server->WaitClientClosed(3s));
    // Looked at after the connection was seen to close, so that an event raised on the way down
    // has had time to reach the log.
    EXPECT_TRUE(log->Disconnects().empty());
    EXPECT_TRUE(log->Connects().empty());
  }
}

TEST(ScriptedServer, RejectionsInARowLeaveNothingBehind) {
  // The dialer lets go of its client the moment the rejection is handed
  // over, while the read task is still finishing the handler: whichever
  // drops the last reference, nothing may use the client afterwards (the
  // sanitizer builds see it when something does).
  for (int i = 0; i < 200; ++i) {
    // The order in which the two sides let go is a race, so one pass proves little. The rounds are
    // repeated to meet both orders.
    SCOPED_TRACE(i);
    auto server = Listen();
    ASSERT_NE(server, nullptr);
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(Dialer{10s, std::nullopt}));
    ASSERT_TRUE(server->Accept());
    ASSERT_TRUE(server->Handshake());
    MumbleProto::Reject r;
    r.set_type(MumbleProto::Reject_RejectType_WrongUserPW);
    ASSERT_TRUE(server->Send(r));
    auto out = dial.Wait(5s);
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    ASSERT_NE(out->error().AsReject(), nullptr) << out->error().Message();
    EXPECT_EQ(out->error().AsReject()->Type, RejectUserCredentials);
  }
}

TEST(ScriptedServer, ConnectionEndingBeforeSyncFailsTheDial) {
  // What the server does between the handshake and the end of the connection. A fatal assertion
  // inside play leaves the lambda, not the test; the checks on the dial below still run.
  struct Case {
    std::string what;
    std::function<void(ScriptedServer&)> play;
  } cases[] = {
      {"closed after the handshake", [](ScriptedServer&) {}},
      {"closed after some state",
       [](ScriptedServer& s) {
         ASSERT_TRUE(s.Send(ChannelMsg(0, std::nullopt, "Root")));
         ASSERT_TRUE(s.Send(UserMsg(1, 0, "scripted")));
       }},
      {"closed inside a frame", [](ScriptedServer& s) { ASSERT_TRUE(s.SendHeader(MsgServerSync, 50)); }},
      {"oversized frame", [](ScriptedServer& s) { ASSERT_TRUE(s.SendHeader(MsgChannelState, 10485761)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Listen();
    ASSERT_NE(server, nullptr);
    auto config = NewConfig();
    auto log = EventLog::AttachTo(*config);
    // No time-out and no deadline: only the end of the connection can end the wait.
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(Dialer{}, config));
    ASSERT_TRUE(server->Accept());
    ASSERT_TRUE(server->Handshake());
    c.play(*server);
    // In the oversized case the server stays open, so the client has to give up on the header
    // alone. The announced length, 10485761, is one more than the 10 MiB that
    // LargestFrameIsReadWholeAndSkipped sends successfully.
    if (c.what != "oversized frame") server->Close();
    auto out = dial.Wait(5s);
    ASSERT_TRUE(out) << "the dial waits for ever";
    ASSERT_FALSE(*out);
    // The four endings share one error, whether the stream stopped between frames, inside one, or
    // at a header the client refuses.
    EXPECT_TRUE(out->error() == ErrClosedBeforeSync) << out->error().Message();
    EXPECT_TRUE(log->Disconnects().empty());
    server->Close();
  }
}

TEST(ScriptedServer, SilentServerTimesTheDialOut) {
  // The limits of one dial and the one that must win. A zero time-out sets no limit of that kind,
  // and the deadline is given relative to the start. With a time-out of 20000 ms and a deadline
  // after 1000 ms the dial must end after about 1000 ms.
  struct Case {
    std::string what;
    std::chrono::milliseconds timeout;
    std::optional<std::chrono::milliseconds> deadlineIn;
    std::chrono::milliseconds expected;
    // Zero leaves the wait for synchronisation under the general time-out, as the first case
    // shows: 1000 ms without a limit of its own ends after 1000 ms. When set, it replaces the
    // general one for that wait, but an earlier deadline still wins.
    std::chrono::milliseconds syncTimeout{0};
  } cases[] = {
      // Long enough for the TLS handshake of a sanitised build on a busy machine.
      {"time-out", 1000ms, std::nullopt, 1000ms},
      {"deadline", 0ms, 1200ms, 1200ms},
      {"deadline before the time-out", 20000ms, 1000ms, 1000ms},
      {"time-out before the deadline", 1000ms, 20000ms, 1000ms},
      // The connect limit stays long; the wait for synchronisation has its own.
      {"own limit for synchronisation", 20000ms, std::nullopt, 1000ms, 1000ms},
      {"deadline before the synchronisation limit", 20000ms, 1000ms, 1000ms, 20000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Listen();
    ASSERT_NE(server, nullptr);
    auto config = NewConfig();
    auto log = EventLog::AttachTo(*config);
    // Taken before the dial begins, and used both for the absolute deadline and for the measured
    // time, so the two share one origin.
    const auto start = Clock::now();
    Dialer dialer{c.timeout, std::nullopt};
    dialer.SyncTimeout = c.syncTimeout;
    if (c.deadlineIn) dialer.Deadline = start + *c.deadlineIn;
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(dialer, config));
    ASSERT_TRUE(server->Accept());
    ASSERT_TRUE(server->Handshake());
    auto out = dial.Wait(5s);
    ASSERT_TRUE(out) << "the dial did not give up";
    const auto took = Since(start);
    ASSERT_FALSE(*out);
    EXPECT_TRUE(out->error() == ErrSyncTimeout) << out->error().Message();
    EXPECT_EQ(out->error().Message(), "quorle: synchronization timeout");
    // The lower bound allows 50 ms for clock granularity. The upper one leaves 2 s for a busy
    // machine, yet stays far below the 20 s of the limit that must lose.
    EXPECT_GE(took, c.expected - 50ms);
    EXPECT_LT(took, c.expected + 2000ms);
    // The dialer closes the connection it gave up on.
    EXPECT_TRUE(server->WaitClientClosed(3s));
    EXPECT_TRUE(log->Disconnects().empty());
  }
}

TEST(ScriptedServer, SilentTLSPeerTimesTheConnectOut) {
  // The TCP connection is accepted by the kernel, but nobody answers the TLS handshake.
  auto server = Listen();
  ASSERT_NE(server, nullptr);
  const auto start = Clock::now();
  // This dial can block the test's own thread, because the server has nothing to do: Accept is
  // left out on purpose, and the connection sits in the listener's backlog.
  auto r = quorletest::Dial(server->Address(), "scripted", DialOptions::With(Dialer{300ms, std::nullopt}));
  ASSERT_FALSE(r);
  EXPECT_GE(Since(start), 250ms);
  EXPECT_LT(Since(start), 3000ms);
}

TEST(ScriptedServer, CancelEndsTheDialInEveryStep) {
  // Each step waits on the server; the dial's own limits are far away, so
  // only the cancel can end it in time.
  enum class Step { BeforeTheDial, TLSHandshake, Synchronisation };
  // The point the dial must have reached when it is cancelled. The steps differ in how far the
  // server goes along: not at all, a TCP connection without TLS, or a complete handshake without
  // ServerSync.
  struct Case {
    std::string what;
    Step step;
  } cases[] = {
      {"stopped before the dial starts (the name lookup gives up at once)", Step::BeforeTheDial},
      {"a server that never answers the TLS handshake", Step::TLSHandshake},
      {"a server that never synchronises", Step::Synchronisation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = Listen();
    ASSERT_NE(server, nullptr);
    auto config = NewConfig();
    auto log = EventLog::AttachTo(*config);
    std::stop_source cancel;
    Dialer dialer{30s, std::nullopt};
    dialer.Cancel = cancel.get_token();
    // For this step the token is already stopped when the dial receives it. The second
    // request_stop further down then has no effect.
    if (c.step == Step::BeforeTheDial) cancel.request_stop();
    const auto start = Clock::now();
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(dialer, config));
    if (c.step == Step::TLSHandshake) {
      // The kernel accepts the connection; nobody speaks TLS on it.
      std::this_thread::sleep_for(200ms);
      // A wait of zero polls. Without this check a dial that failed early for another reason would
      // show up merely as a wrong error later on.
      EXPECT_FALSE(dial.Wait(0ms)) << "the dial ended before the cancel";
    }
    if (c.step == Step::Synchronisation) {
      ASSERT_TRUE(server->Accept());
      ASSERT_TRUE(server->Handshake());
      EXPECT_FALSE(dial.Wait(100ms)) << "the dial ended before the cancel";
    }
    cancel.request_stop();
    auto out = dial.Wait(10s);
    ASSERT_TRUE(out) << "the dial did not end on the cancel";
    ASSERT_FALSE(*out);
    EXPECT_TRUE(out->error() == ErrDialCancelled) << out->error().Message();
    // Well under the dialer's own 30 s, so it was not the time-out that ended the dial.
    EXPECT_LT(Since(start), 10s);
    // Only this step accepted a connection, so only here is there a server end on which the close
    // can be seen.
    if (c.step == Step::Synchronisation) {
      EXPECT_TRUE(server->WaitClientClosed(3s));
    }
    EXPECT_TRUE(log->Disconnects().empty());
    EXPECT_TRUE(log->Connects().empty());
  }
}

TEST(ScriptedServer, NoLimitWaitsForALateSync) {
  ScriptedSessionOptions o;
  o.beforeSync = [](ScriptedServer&) -> Status {
    // The hook runs after the handshake and before ServerSync goes out, so the dial has to sit
    // through the whole pause. Returning an empty Status lets the script carry on.
    std::this_thread::sleep_for(700ms);
    return {};
  };
  const auto start = Clock::now();
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(Since(start), 700ms);
  EXPECT_EQ(s->client->State(), StateSynced);
}

TEST(ScriptedServer, LateRejectNeverBlocksTheReadTask) {
  // The rejection lands around the moment the dialer gives up; whichever
  // wins, the dial returns and the client is torn down without hanging.
  // The dial's limit covers the TLS handshake too, so it leaves room for a
  // slow (sanitised, loaded) machine.
  constexpr auto limit = 1000ms;
  for (auto offset : {-20ms, 0ms, 20ms}) {
    SCOPED_TRACE(offset.count());
    auto server = Listen();
    ASSERT_NE(server, nullptr);
    const auto start = Clock::now();
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(Dialer{limit, std::nullopt}));
    ASSERT_TRUE(server->Accept());
    ASSERT_TRUE(server->Handshake());
    // With the limit of 1000 ms the rejection leaves at about 980, 1000 and 1020 ms after the
    // start: just before the dialer gives up, together with it, and just after.
    std::this_thread::sleep_until(start + limit + offset);
    MumbleProto::Reject r;
    r.set_type(MumbleProto::Reject_RejectType_ServerFull);
    (void)server->Send(r);
    auto out = dial.Wait(5s);
    ASSERT_TRUE(out) << "the dial hung";
    ASSERT_FALSE(*out);
    // Both outcomes are right, since the order is open. Any third error, such as one about the
    // closed connection, would mean that the race leaks into the result.
    const bool timedOut = out->error() == ErrSyncTimeout;
    const bool rejected =
        out->error().AsReject() != nullptr && out->error().AsReject()->Type == RejectServerFull;
    EXPECT_TRUE(timedOut || rejected) << out->error().Message();
  }
}

TEST(ScriptedServer, StateBeforeSyncIsSilentAndStateAfterSyncIsReported) {
  // What the Connect handler saw in the client. The handler fills it on the read task and the test
  // reads it after the dial has returned, which happens after the handler is done, so it needs no
  // lock. The 99 is a channel number the script does not use and stands for "no channel".
  struct Mirror {
    size_t channels = 0, users = 0;
    std::string self;
    uint32_t otherChannel = 99;
    bool otherInChild = false;
  } atConnect;
  std::atomic<bool> onConnectReturned{false};
  ScriptedSessionOptions o;
  o.beforeSync = [](ScriptedServer& s) -> Status {
    // The root goes first and the child second, so that the parent is known when the child names
    // it.
    for (const auto& m : {ChannelMsg(0, std::nullopt, "Root"), ChannelMsg(1, 0, "Child")}) {
      if (auto r = s.Send(m); !r) return r;
    }
    if (auto r = s.Send(UserMsg(2, 1, "other")); !r) return r;
    // A user who comes and goes before the sync leaves no trace.
    if (auto r = s.Send(UserMsg(3, 0, "passing")); !r) return r;
    MumbleProto::UserRemove rm;
    rm.set_session(3);
    return s.Send(rm);
  };
  o.configure = [&](Config& c) {
    auto l = std::make_shared<quorleutil::Listener>();
    l->Connect = [&](const ConnectEvent& e) {
      // The handler reads the mirror without Do. It runs on the read task, the one that applies
      // changes, so nothing can move underneath it.
      auto& cl = *e.Client;
      atConnect.channels = cl.Channels.size();
      atConnect.users = cl.Users.size();
      atConnect.self = cl.Self ? cl.Self->Name : "";
      if (cl.Users.contains(2)) {
        auto other = cl.Users.at(2);
        atConnect.otherChannel = other->Channel ? other->Channel->ID : 99;
        atConnect.otherInChild = cl.Channels.contains(1) && cl.Channels.at(1)->Users.contains(2);
      }
      // The dial returns only after every OnConnect has returned.
      std::this_thread::sleep_for(100ms);
      onConnectReturned = true;
    };
    c.Attach(l);
  };
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(onConnectReturned.load());
  // Channels 0 and 1, and the users "scripted" and "other". Session 3 was added and removed before
  // the sync and does not count.
  EXPECT_EQ(atConnect.channels, 2u);
  EXPECT_EQ(atConnect.users, 2u);
  EXPECT_EQ(atConnect.self, "scripted");
  EXPECT_EQ(atConnect.otherChannel, 1u);
  EXPECT_TRUE(atConnect.otherInChild);
  // The mirror above is filled, yet no change events were logged: what arrives before the sync is
  // for the Connect handler to read.
  EXPECT_TRUE(s->log->Channels().empty());
  EXPECT_TRUE(s->log->Users().empty());
  auto connects = s->log->Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].event.WelcomeMessage, std::optional<std::string>("scripted welcome"));
  EXPECT_EQ(connects[0].event.MaximumBitrate, std::optional<int64_t>(72000));

  // After the sync the same kinds of message are reported.
  ASSERT_TRUE(s->server->Send(ChannelMsg(5, 1, "Grandchild")));
  ASSERT_TRUE(s->server->Send(UserMsg(7, 5, "late")));
  MumbleProto::UserRemove rm;
  rm.set_session(7);
  ASSERT_TRUE(s->server->Send(rm));
  // The removal is the last message sent and frames are handled in order, so its event shows that
  // the channel and the new user have been processed too.
  ASSERT_TRUE(
      s->log->WaitFor([](const EventLog& l) { return l.users().size() >= 2 && !l.channels().empty(); }));
  auto ch = s->log->Channels();
  ASSERT_EQ(ch.size(), 1u);
  // One message makes one event whose flags are combined: the channel is new, has a parent and has
  // a name. Three separate events would fail the size check above.
  EXPECT_EQ(ch[0].event.Type, ChannelChangeCreated | ChannelChangeMoved | ChannelChangeName);
  auto us = s->log->Users();
  ASSERT_EQ(us.size(), 2u);
  EXPECT_EQ(us[0].event.Type, UserChangeConnected | UserChangeChannel | UserChangeName);
  EXPECT_EQ(us[1].event.Type, UserChangeDisconnected);
  // The read task is free to change the mirror again by now, so unlike in the handler the test has
  // to look at it inside Do.
  s->client->Do([&] {
    EXPECT_EQ(s->client->Channels.at(5)->Parent(), s->client->Channels.at(1));
    EXPECT_FALSE(s->client->Users.contains(7));
    EXPECT_FALSE(s->client->Channels.at(5)->Users.contains(7));
  });
}

TEST(ScriptedServer, SecondServerSyncReleasesTheDialerOnce) {
  ScriptedSessionOptions o;
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  MumbleProto::ServerSync again;
  again.set_session(1);
  ASSERT_TRUE(s->server->Send(again));
  // Frames are handled in order. Once the marker has come through, the second ServerSync has been
  // dealt with, and the absence of a second connect event means something.
  ExpectStillReading(*s, 40);
  EXPECT_EQ(s->log->Connects().size(), 1u);
  s->client->Do([&] { EXPECT_EQ(s->client->Self, s->client->Users.at(1)); });
}

TEST(ScriptedServer, PingsWithoutTimestampCountButLeaveTheirSlot) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  auto& c = *s->client;
  // Still 0 although the handshake brought other messages, so this counter takes in pings and not
  // frames in general.
  ASSERT_EQ(quorle::internal::state(c).tcpPacketsReceived.load(), 0u);
  MumbleProto::Ping bare;
  ASSERT_TRUE(s->server->Send(bare));
  ASSERT_TRUE(Eventually([&] { return quorle::internal::state(c).tcpPacketsReceived.load() == 1; }));
  EXPECT_EQ(c.PingAverage(), 0.0f);
  // The next timed sample goes to slot 1; slot 0 keeps its 0 and counts.
  MumbleProto::Ping timed;
  timed.set_timestamp(NowNanos(100ms));
  ASSERT_TRUE(s->server->Send(timed));
  // The average tells when the timed ping has been worked in. The untimed one left it at 0, and
  // the new sample is at least 100 ms.
  ASSERT_TRUE(Eventually([&] { return c.PingAverage() != 0.0f; }));
  EXPECT_EQ(quorle::internal::state(c).tcpPacketsReceived.load(), 2u);
  const float avg = c.PingAverage();
  const float var = c.PingVariance();
  // Samples {0, x} with x a little over 100: mean x/2, population variance
  // x*x/4, which is the mean squared. Without the zero it would be x and 0.
  EXPECT_GT(avg, 49.0f);
  EXPECT_LT(avg, 1000.0f);
  // For x = 100 the samples 0 and 100 have a mean of 50 and a variance of 2500, which is 50 * 50.
  // The tolerance is relative, a thousandth, because x depends on how long delivery took.
  EXPECT_NEAR(var, avg * avg, avg * avg * 1e-3f);
}

TEST(ScriptedServer, PingsGoOutEveryFiveSecondsWithTheCountsSoFar) {
  auto server = Listen();
  ASSERT_NE(server, nullptr);
  AsyncDial dial(server->Address(), "scripted", DialOptions::With(Dialer{5s, std::nullopt}));
  ASSERT_TRUE(server->Accept());
  ASSERT_TRUE(server->Handshake());
  auto first = server->Read<MumbleProto::Ping>();
  ASSERT_TRUE(first) << first.error().Message();
  // The arrival of the first ping starts the measured gap. It goes out before any ServerSync, so
  // the time the dial still takes does not shift the interval.
  const auto firstAt = Clock::now();
  ASSERT_TRUE(server->Send(ChannelMsg(0, std::nullopt, "Root")));
  // Sent without a session number; the dial must succeed all the same.
  MumbleProto::ServerSync sync;
  ASSERT_TRUE(server->Send(sync));
  auto out = dial.Wait(5s);
  ASSERT_TRUE(out && *out);
  auto client = std::move(**out);
  out.reset();
  // Two echoes of known age: 20 ms and 40 ms.
  for (auto age : {20ms, 40ms}) {
    MumbleProto::Ping echo;
    echo.set_timestamp(NowNanos(age));
    ASSERT_TRUE(server->Send(echo));
  }
  // Waits until both echoes are counted and the variance is positive, which takes two different
  // samples. Otherwise the second ping might be compared with half-updated figures.
  ASSERT_TRUE(Eventually([&] {
    return quorle::internal::state(*client).tcpPacketsReceived.load() == 2 && client->PingVariance() > 0;
  }));

  // The next ping is due about 5 s after the first, so the reading side is given a longer limit
  // than that.
  server->Conn().Timeout = 8s;
  auto second = server->Read<MumbleProto::Ping>();
  ASSERT_TRUE(second) << second.error().Message();
  const auto gap = Since(firstAt);
  EXPECT_GT(gap, 4800ms);
  EXPECT_LT(gap, 6500ms);
  // The client's own stamps leave out delivery and wake-up time on this side, so they are held to
  // 100 ms, while the arrival gap above is given much more room.
  const double stamped = static_cast<double>(second->timestamp() - first->timestamp()) / 1e6;
  EXPECT_NEAR(stamped, 5000.0, 100.0);
  EXPECT_EQ(second->tcp_packets(), 2u);
  // The window of the two samples, as the client reports it.
  EXPECT_EQ(second->tcp_ping_avg(), client->PingAverage());
  EXPECT_EQ(second->tcp_ping_var(), client->PingVariance());
  // Round trips slightly above 20 and 40 ms have a mean slightly above 30. The bound of 29 leaves
  // room for rounding.
  EXPECT_GT(second->tcp_ping_avg(), 29.0f);
  EXPECT_GT(second->tcp_ping_var(), 0.0f);
  quorletest::Hangup(client);
}

TEST(ScriptedServer, SilentServerEndsTheSessionAtTheFrameDeadline) {
  // The moment of the connect as raw ticks of the steady clock, since the handler writes it on
  // another thread. It is turned back into a time point after the session has ended.
  std::atomic<int64_t> syncedAt{0};
  ScriptedSessionOptions o;
  o.configure = [&](Config& c) {
    auto l = std::make_shared<quorleutil::Listener>();
    // On the read task, so the field is not written under its feet.
    l->Connect = [&](const ConnectEvent& e) {
      e.Client->Conn->Timeout = 300ms;
      syncedAt = Clock::now().time_since_epoch().count();
    };
    c.Attach(l);
  };
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }, 5s));
  const auto took = Clock::now() - Clock::time_point(Clock::duration(syncedAt.load()));
  // Counted from just after the time-out was shortened to 300 ms. The 10 ms of slack are for
  // granularity; a session that ended at once on a read error would fail here.
  EXPECT_GE(took, 290ms);
  auto ds = s->log->Disconnects();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].event.Type, DisconnectError);
  EXPECT_EQ(s->client->State(), StateDisconnected);
}

TEST(ScriptedServer, HostileFramesAreDroppedAndTheSessionGoesOn) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  auto& srv = *s->server;
  ASSERT_TRUE(srv.Send(ChannelMsg(1, 0, "One")));
  ASSERT_TRUE(srv.Send(UserMsg(2, 1, "two")));

  MumbleProto::UserState unknownActor = UserMsg(2, std::nullopt, "");
  unknownActor.set_actor(999);
  MumbleProto::UserState noSession;
  noSession.set_name("nobody");
  MumbleProto::ChannelState noId;
  noId.set_name("nowhere");
  MumbleProto::UserRemove unknownUser;
  unknownUser.set_session(555);
  MumbleProto::ChannelRemove unknownChannel;
  unknownChannel.set_channel_id(777);
  MumbleProto::Reject lateReject;
  lateReject.set_type(MumbleProto::Reject_RejectType_ServerFull);
  // A frame that must leave the session and the mirror unharmed. Payloads that protobuf would not
  // build are written as bytes: "\x08" is a tag whose value is missing, "\x1a\x10" announces 16
  // bytes and then has two, and the low three bits of 0x0f give wire type 7, which does not exist.
  struct Case {
    std::string what;
    uint16_t type;
    std::string payload;
  } cases[] = {
      {"type 26", 26, "abc"},
      {"type 1000", 1000, std::string(1000, 'x')},
      {"type 65535, empty", 65535, ""},
      {"cut varint", MsgChannelState, "\x08"},
      {"length past the end", MsgChannelState,
       std::string("\x1a\x10"
                   "ab",
                   4)},
      {"bad wire type", MsgUserState, std::string("\x0f\x01", 2)},
      {"all ones", MsgUserState, std::string(32, '\xff')},
      {"empty ChannelRemove", MsgChannelRemove, ""},
      {"empty UserRemove", MsgUserRemove, ""},
      {"UserState without session", MsgUserState, noSession.SerializePartialAsString()},
      {"ChannelState without id", MsgChannelState, noId.SerializePartialAsString()},
      {"unknown actor", MsgUserState, unknownActor.SerializePartialAsString()},
      {"remove unknown user", MsgUserRemove, unknownUser.SerializePartialAsString()},
      {"remove unknown channel", MsgChannelRemove, unknownChannel.SerializePartialAsString()},
      {"reject after sync", MsgReject, lateReject.SerializePartialAsString()},
      {"garbage voice", MsgUDPTunnel, std::string("\xff\xff\xff\xff\xff", 5)},
      {"empty voice", MsgUDPTunnel, ""},
      {"crypt setup", MsgCryptSetup, std::string(16, '\x01')},
  };
  // Each check uses up a fresh number, from 100 upwards, clear of the numbers the test itself
  // relies on.
  uint32_t marker = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(srv.SendFrame(c.type, c.payload));
    ExpectStillReading(*s, marker++);
    // A fatal failure inside the helper returns from the helper alone, so it has to be asked about
    // here. Going on with a dead session would add a failure for each remaining case.
    if (HasFatalFailure() || !s->log->Disconnects().empty()) return;
  }
  // Every type with the same garbage.
  for (uint16_t t = 0; t < 26; ++t) {
    SCOPED_TRACE(fmt::format("garbage of type {}", t));
    // Field 2, length-delimited, with a length of five varint bytes: four times 0x7f and then 0x0f
    // make 4294967295, and no data follows. A parser that reserved memory or computed an end
    // position from that length would go wrong here.
    ASSERT_TRUE(srv.SendFrame(t, std::string("\x12\xff\xff\xff\xff\x0f", 6)));
    ExpectStillReading(*s, marker++);
    if (HasFatalFailure() || !s->log->Disconnects().empty()) return;
  }
  // What was there before is still there.
  s->client->Do([&] {
    ASSERT_TRUE(s->client->Users.contains(2));
    EXPECT_EQ(s->client->Users.at(2)->Channel, s->client->Channels.at(1));
    EXPECT_TRUE(s->client->Channels.at(1)->Users.contains(2));
    EXPECT_EQ(s->client->Self, s->client->Users.at(1));
  });
}

TEST(ScriptedServer, HostileFramesBeforeSyncDoNotStopTheDial) {
  ScriptedSessionOptions o;
  o.beforeSync = [](ScriptedServer& s) -> Status {
    // Goes up to 39, past the types 0 to 25 that the neighbouring test treats as known, so unknown
    // types are met before the sync as well.
    for (uint16_t t = 0; t < 40; ++t) {
      if (auto r = s.SendFrame(t, std::string("\x12\xff\xff\xff\xff\x0f", 6)); !r) return r;
      // Empty is a valid Reject and a valid ServerSync; every other empty
      // message either changes nothing or lacks a required field.
      if (t == MsgReject || t == MsgServerSync) continue;
      if (auto r = s.SendFrame(t, std::string()); !r) return r;
    }
    // A user before any root channel: nowhere to put it.
    return s.Send(UserMsg(5, std::nullopt, "early"));
  };
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->client->State(), StateSynced);
  EXPECT_EQ(s->log->Connects().size(), 1u);
  s->client->Do([&] {
    ASSERT_NE(s->client->Self, nullptr);
    EXPECT_EQ(s->client->Self->Name, "scripted");
    EXPECT_TRUE(s->client->Channels.contains(0));
    // The early user stays without a channel, and is not in the root.
    ASSERT_TRUE(s->client->Users.contains(5));
    EXPECT_FALSE(s->client->Channels.at(0)->Users.contains(5));
  });
  // The dial returning shows only that the sync got through. The marker shows that the read task
  // is still at work after all those frames.
  ExpectStillReading(*s, 3);
}

TEST(ScriptedServer, UnknownChannelLeavesTheUserOutAndTheSessionGoesOn) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->server->Send(UserMsg(2, 0, "wanderer")));
  ASSERT_TRUE(s->server->Send(UserMsg(2, 404, "")));
  ExpectStillReading(*s, 10);
  // What the mirror looks like after a move to a channel that does not exist: the root no longer
  // lists the user, while the user's own Channel still points to the root. Code that walks the
  // mirror must not take the two directions to agree in this case.
  s->client->Do([&] {
    auto u = s->client->Users.at(2);
    EXPECT_FALSE(s->client->Channels.at(0)->Users.contains(2));
    EXPECT_EQ(u->Channel, s->client->Channels.at(0));
  });
  // And the lock was released: a later move works.
  ASSERT_TRUE(s->server->Send(UserMsg(2, 10, "")));
  ASSERT_TRUE(Eventually([&] {
    bool in = false;
    s->client->Do([&] { in = s->client->Channels.at(10)->Users.contains(2); });
    return in;
  }));
}

TEST(ScriptedServer, MirrorIsConsistentInsideDoWhileUpdatesFlow) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  auto& srv = *s->server;
  constexpr uint32_t kChannels = 8, kUsers = 40;
  // The parent number is smaller than the channel's own, so it has been sent already: 1 and 2 go
  // under 0, 3 and 4 under 1, 5 and 6 under 2, 7 and 8 under 3.
  for (uint32_t id = 1; id <= kChannels; ++id) ASSERT_TRUE(srv.Send(ChannelMsg(id, (id - 1) / 2, "")));
  for (uint32_t u = 2; u <= kUsers; ++u)
    ASSERT_TRUE(srv.Send(UserMsg(u, u % kChannels, fmt::format("u{}", u))));

  // The server keeps moving users and renaming channels on its own thread
  // while this one looks at the mirror.
  std::atomic<bool> stop{false};
  std::jthread mover([&] {
    // The count is bounded, so the thread ends even if the stop flag were not set. A failed send
    // ends it as well.
    for (uint32_t i = 0; !stop.load() && i < 20000; ++i) {
      // One message in four is a rename, the rest are moves. A remainder of 3 makes 1 + i % 8
      // either 4 or 8, so those two channels get the new names. The moves cover users 2 to 40 and
      // channels 0 to 8, which all exist; user 1, the client itself, stays where it is.
      if (i % 4 == 3) {
        if (!srv.Send(ChannelMsg(1 + i % kChannels, std::nullopt, fmt::format("name{}", i)))) return;
      } else if (!srv.Send(UserMsg(2 + i % (kUsers - 1), i % (kChannels + 1), ""))) {
        return;
      }
    }
  });
  int looks = 0;
  std::string broken;
  const auto end = Clock::now() + 500ms;
  while (Clock::now() < end && broken.empty()) {
    s->client->Do([&] {
      size_t inChannels = 0;
      for (const auto& [id, ch] : s->client->Channels) {
        inChannels += ch->Users.size();
        for (const auto& [session, u] : ch->Users) {
          // First direction: whoever a channel lists must point back to that same channel. A lock
          // released between the two halves of a move would show up here or in the next loop.
          if (u->Channel != ch)
            broken = fmt::format("user {} listed in channel {} but in another", session, id);
        }
      }
      for (const auto& [session, u] : s->client->Users) {
        if (!u->Channel || !u->Channel->Users.contains(session))
          broken = fmt::format("user {} in no channel", session);
      }
      // Second safeguard: every user is listed in its own channel by now, so equal totals mean
      // that no channel lists a user the client has dropped. The strings are set inside Do and
      // read after it on the same thread.
      if (inChannels != s->client->Users.size()) {
        broken = fmt::format("{} users, {} in channels", s->client->Users.size(), inChannels);
      }
    });
    ++looks;
  }
  // Set before the join, which would otherwise wait for the remaining messages to go out.
  stop = true;
  mover.join();
  EXPECT_EQ(broken, "");
  // Guards against a hollow pass: if the stream of updates kept Do waiting, the checks above would
  // hardly have run.
  EXPECT_GT(looks, 10);
}

TEST(ScriptedServer, DoSharesWithOtherReadersAndHoldsOffTheReadTask) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  auto& c = *s->client;
  // Two tasks inside Do at once: each waits, bounded, for the other to be in.
  std::atomic<int> inside{0};
  // Both flags are needed because inside is not counted down. If Do calls excluded each other, the
  // first would time out with inside at 1, but the second would then enter, find 2 and be content.
  std::atomic<bool> bothSeen[2] = {false, false};
  auto reader = [&](int i) {
    c.Do([&] {
      ++inside;
      const auto end = Clock::now() + 2s;
      while (inside.load() < 2 && Clock::now() < end) std::this_thread::sleep_for(1ms);
      bothSeen[i] = inside.load() == 2;
    });
  };
  { std::jthread a(reader, 0), b(reader, 1); }
  EXPECT_TRUE(bothSeen[0].load() && bothSeen[1].load()) << "Do calls exclude each other";

  // While a Do runs, the read task waits with its change.
  size_t before = 0, during = 0;
  c.Do([&] {
    before = c.Users.size();
    EXPECT_TRUE(s->server->Send(UserMsg(50, 0, "newcomer")));
    // Long enough for the frame to arrive and for the read task to try to apply it. Without the
    // pause the size could be unchanged simply because nothing had come in yet.
    std::this_thread::sleep_for(150ms);
    during = c.Users.size();
  });
  EXPECT_EQ(during, before);
  EXPECT_TRUE(Eventually([&] {
    size_t now = 0;
    c.Do([&] { now = c.Users.size(); });
    return now == before + 1;
  }));
}

TEST(ScriptedServer, ListenersMayCallIntoTheClient) {
  // Listeners run on the read task without the state lock: Do and
  // Disconnect from inside one must work, and end the session once.
  std::atomic<int> sawInDo{-1};
  ScriptedSessionOptions o;
  o.configure = [&](Config& c) {
    auto l = std::make_shared<quorleutil::Listener>();
    l->ChannelChange = [&](const ChannelChangeEvent& e) {
      auto client = e.Client;
      client->Do([&] { sawInDo = static_cast<int>(client->Channels.size()); });
    };
    l->UserChange = [](const UserChangeEvent& e) { (void)e.Client->Disconnect(); };
    c.Attach(l);
  };
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->server->Send(ChannelMsg(3, 0, "three")));
  ASSERT_TRUE(Eventually([&] { return sawInDo.load() == 2; })) << sawInDo.load();
  ASSERT_TRUE(s->server->Send(UserMsg(9, 3, "nine")));
  ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }));
  // Time for a second disconnect event to turn up, if there were one; the wait above ends at the
  // first.
  std::this_thread::sleep_for(50ms);
  auto ds = s->log->Disconnects();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].event.Type, DisconnectUser);
}

TEST(ScriptedServer, LargestFrameIsReadWholeAndSkipped) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  // Exactly the limit, of a type the client does not know: read and skipped.
  ASSERT_TRUE(s->server->SendFrame(26, std::string(10485760, '\x07')));
  ExpectStillReading(*s, 11);
}

TEST(ScriptedServer, BrokenFramesEndTheSessionCleanly) {
  // Ways in which the stream can become unusable. The first two leave the connection open, so the
  // client must decide from the header; the other three end with the server closing.
  struct Case {
    std::string what;
    std::function<void(ScriptedServer&)> play;
  } cases[] = {
      {"one byte over the limit",
       [](ScriptedServer& s) { ASSERT_TRUE(s.SendHeader(MsgChannelState, 10485761)); }},
      {"length with the top bit set",
       [](ScriptedServer& s) { ASSERT_TRUE(s.SendHeader(MsgChannelState, 0xFFFFFFFFu)); }},
      {"payload cut short",
       [](ScriptedServer& s) {
         // Promises 100 bytes, of which 10 follow before the close, so the client is caught in the
         // middle of reading a payload.
         ASSERT_TRUE(s.SendHeader(MsgChannelState, 100));
         const uint8_t some[10] = {};
         ASSERT_TRUE(s.SendRaw(some));
         s.Close();
       }},
      {"header cut short",
       [](ScriptedServer& s) {
         // Half a header: the two bytes of the type and one of the four bytes of the length.
         const uint8_t three[3] = {0, 7, 0};
         ASSERT_TRUE(s.SendRaw(three));
         s.Close();
       }},
      {"server hangs up", [](ScriptedServer& s) { s.Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Session();
    ASSERT_NE(s, nullptr);
    const auto start = Clock::now();
    c.play(*s->server);
    // Quick: an oversized frame is not read, nor waited for.
    ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }, 3s));
    EXPECT_LT(Since(start), 3000ms);
    std::this_thread::sleep_for(50ms);
    auto ds = s->log->Disconnects();
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].event.Type, DisconnectError);
    EXPECT_EQ(s->client->State(), StateDisconnected);
    // The session has already ended by itself, so a later Disconnect reports that as an error
    // value and raises no further event.
    auto again = s->client->Disconnect();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error() == ErrAlreadyDisconnected);
  }
}

TEST(ScriptedServer, WriteAfterTheServerHungUpFailsWithoutKillingTheProcess) {
  // Run with SIGPIPE at its default action, as a program would be.
  struct sigaction dfl {};
  // The default action of SIGPIPE ends the process. A write that let the signal through would
  // therefore take down the whole test run instead of failing one check.
  dfl.sa_handler = SIG_DFL;
  struct sigaction old {};
  ::sigaction(SIGPIPE, &dfl, &old);
  auto s = Session();
  ASSERT_NE(s, nullptr);
  s->server->Close();
  ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }));
  // The read task does not close the connection; a request written now
  // meets the closed peer and must fail as an error value.
  MumbleProto::Ping p;
  p.set_timestamp(NowNanos());
  bool failed = false;
  // The first writes may well succeed, as the kernel takes the bytes before it learns that the
  // peer is gone. Writing is retried for about 100 ms, until the peer's reset makes one fail.
  for (int i = 0; i < 20 && !failed; ++i) {
    failed = !s->client->Conn->WriteProto(p);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(failed);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(ScriptedServer, DroppingTheClientWhileEventsFlowIsSafe) {
  // The application drops a client (say, on reconnection) while its read
  // task is busy delivering events; nothing may touch the freed client.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto s = Session();
    ASSERT_NE(s, nullptr);
    for (uint32_t i = 0; i < 300; ++i)
      ASSERT_TRUE(s->server->Send(UserMsg(10 + i, 0, fmt::format("u{}", i))));
    // Some events have been delivered while up to 280 more are still on their way, so the client
    // is dropped in the midst of deliveries.
    ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return l.users().size() >= 20; }));
    // Drops the test's reference and keeps the server, whose end is then used to see the
    // connection close.
    s->client.reset();
    // The session ends with its last reference.
    EXPECT_TRUE(s->server->WaitClientClosed(5s));
  }
  // The last read task may still be finishing on its own; let it end before
  // the process does.
  std::this_thread::sleep_for(100ms);
}

TEST(ScriptedServer, DisconnectCauseIsTheLastOneRecorded) {
  // How the session is brought to an end and the cause that must be reported. A removal alone does
  // not raise the disconnect event; it records a cause that is used when the connection ends.
  struct Case {
    std::string what;
    bool ban;
    bool thenDisconnect;
    DisconnectType expected;
  } cases[] = {
      {"kicked", false, false, DisconnectKicked},
      {"banned", true, false, DisconnectBanned},
      {"kicked, then the user hangs up", false, true, DisconnectUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Session();
    ASSERT_NE(s, nullptr);
    MumbleProto::UserRemove rm;
    // Session 1 is the client itself.
    rm.set_session(1);
    rm.set_reason("bye");
    if (c.ban) rm.set_ban(true);
    ASSERT_TRUE(s->server->Send(rm));
    // The removal must have been processed before the connection ends, or the order of the two
    // causes would be left to chance.
    ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.users().empty(); }));
    auto us = s->log->Users();
    EXPECT_EQ(us[0].event.Type, c.ban ? UserChangeDisconnected | UserChangeBanned : UserChangeDisconnected);
    EXPECT_EQ(us[0].event.String, "bye");
    // The user's own hang-up comes after the kick and replaces it as the cause. In the other cases
    // the server closes, and the recorded kick or ban outranks the plain connection error.
    if (c.thenDisconnect) {
      ASSERT_TRUE(s->client->Disconnect());
    } else {
      s->server->Close();
    }
    ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }));
    auto ds = s->log->Disconnects();
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].event.Type, c.expected);
  }
}

TEST(ScriptedServer, UntrustedCertificateIsRefusedUnlessInsecure) {
  quorletest::ScriptedOptions self;
  self.cert = quorletest::ScriptedOptions::Cert::SelfSigned;
  {
    auto server = Listen(self);
    ASSERT_NE(server, nullptr);
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(Dialer{5s, std::nullopt}));
    (void)server->Accept();
    auto out = dial.Wait(5s);
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    // Part of OpenSSL's own message for a certificate it cannot verify. It tells this failure from
    // a time-out or a dropped connection, which would also make the dial fail.
    EXPECT_NE(out->error().Message().find("certificate verify failed"), std::string::npos)
        << out->error().Message();
  }
  auto insecure = [] {
    TLSConfig t;
    t.InsecureSkipVerify = true;
    return t;
  }();
  // The same self-signed certificate again, so the outcome can differ only because of the TLS
  // settings of the client.
  auto server = Listen(self);
  ASSERT_NE(server, nullptr);
  AsyncDial dial(server->Address(), "scripted",
                 DialOptions::With(Dialer{5s, std::nullopt}, nullptr, insecure));
  ASSERT_TRUE(server->Accept());
  ASSERT_TRUE(server->Handshake());
  ASSERT_TRUE(server->Send(ChannelMsg(0, std::nullopt, "Root")));
  MumbleProto::ServerSync sync;
  ASSERT_TRUE(server->Send(sync));
  auto out = dial.Wait(5s);
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out) << out->error().Message();
  EXPECT_EQ((**out)->State(), StateSynced);
  auto client = std::move(**out);
  out.reset();
  quorletest::Hangup(client);
}

// --- Close ------------------------------------------------------------------

// A tunnelled voice packet of one byte from session, as the server relays it.
std::vector<uint8_t> VoicePacket(uint32_t session, uint8_t sample) {
  // The codec number sits in the top three bits of the first byte, with a target of 0 below it.
  // Then come the session, a sequence number of 0, a length of 1 and the sample. Session and
  // length are varints, and a single byte holds one just below 128, so larger session numbers
  // would need more bytes.
  return {static_cast<uint8_t>(audioCodecIDOpus << 5), static_cast<uint8_t>(session), 0, 1, sample};
}

// Tells the client that Opus is in use. The tests send it ahead of any voice, so that the codec is
// settled when the first packet arrives.
MumbleProto::CodecVersion OpusAnnounced() {
  MumbleProto::CodecVersion m;
  m.set_alpha(-2147483637);
  m.set_beta(0);
  m.set_prefer_alpha(true);
  m.set_opus(true);
  return m;
}

// Whatever state the session is in, Close returns with every task of the
// client joined (the thread count is back where it was before the dial),
// OnDisconnect already delivered exactly once, and the server's end closed.
TEST(ScriptedServer, CloseEndsTheSessionAndJoinsEveryTask) {
  // The state to bring the session into before Close, and the cause reported at the end. Close
  // counts as the user hanging up unless the session had already ended for another reason.
  struct Case {
    std::string what;
    std::function<void(ScriptedSession&, voicetest::RecordingListener&)> before;
    DisconnectType expected = DisconnectUser;
  } cases[] = {
      {"connected", [](ScriptedSession&, voicetest::RecordingListener&) {}},
      {"after Disconnect",
       [](ScriptedSession& s, voicetest::RecordingListener&) { ASSERT_TRUE(s.client->Disconnect()); }},
      {"after the server hung up",
       [](ScriptedSession& s, voicetest::RecordingListener&) {
         s.server->Close();
         ASSERT_TRUE(s.log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }));
       },
       DisconnectError},
      {"transmitting",
       [](ScriptedSession& s, voicetest::RecordingListener&) {
         auto q = s.client->AudioOutgoing();
         ASSERT_TRUE(q->Send(AudioBuffer(480, 7)));  // the encoder task took it: it is running
       }},
      {"voice for a consumer that takes no packets",
       [](ScriptedSession& s, voicetest::RecordingListener& l) {
         ASSERT_TRUE(s.server->Send(UserMsg(2, 0, "speaker")));
         ASSERT_TRUE(s.server->SendFrame(MsgUDPTunnel, VoicePacket(2, 9)));
         // The queue is made; nobody takes from it.
         ASSERT_TRUE(l.waitFor([](const auto& streams) { return streams.size() == 1; }));
       }},
  };
  auto codec = std::make_shared<voicetest::FakeCodec>();
  RegisterAudioCodec(audioCodecIDOpus, codec);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Measured anew for each case and before the dial, so that it covers threads of the test
    // process that have nothing to do with this client.
    const size_t threadsBefore = BaselineThreadCount();
    auto stalled = std::make_shared<voicetest::RecordingListener>();
    stalled->setConsume(false);
    ScriptedSessionOptions o;
    o.beforeSync = [](ScriptedServer& server) { return server.Send(OpusAnnounced()); };
    // Kept outside the hook so that the listener can be detached after the checks, once the client
    // no longer uses it.
    std::shared_ptr<Detacher> registration;
    o.configure = [&](Config& config) { registration = config.AttachAudio(stalled); };
    auto s = Session(o);
    ASSERT_NE(s, nullptr);
    EXPECT_GT(ThreadCount(), threadsBefore);  // the read and ping tasks at least
    c.before(*s, *stalled);
    if (HasFatalFailure()) return;

    // Runs on another thread so that a hang can be noticed. The future of std::async waits for its
    // task when destroyed, so returning while Close is stuck would hang the test too; that is why
    // the consumer is released first.
    auto closing = std::async(std::launch::async, [&] { return s->client->Close(); });
    if (closing.wait_for(10s) != std::future_status::ready) {
      stalled->shutdown();  // a Close stuck behind the consumer can end, so the test can report it
      FAIL() << "Close hung";
    }
    EXPECT_TRUE(closing.get());
    EXPECT_TRUE(ThreadsComeDownTo(threadsBefore))
        << ThreadCount() << " threads: a task of the client is still running";
    EXPECT_EQ(s->client->State(), StateDisconnected);
    const auto ds = s->log->Disconnects();  // no waiting: it was delivered before Close returned
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].event.Type, c.expected);
    EXPECT_TRUE(s->server->WaitClientClosed(5s));

    // Unlike a second Disconnect, a second Close succeeds, and it reports nothing again.
    EXPECT_TRUE(s->client->Close()) << "a second Close";
    EXPECT_EQ(s->log->Disconnects().size(), 1u);
    // Nothing starts again: a transmission after Close has no taker.
    auto late = s->client->AudioOutgoing();
    // The queue is still handed out, but it refuses the buffer. The thread count after it shows
    // that no encoder task was started for it.
    EXPECT_FALSE(late->Send(AudioBuffer(480, 1)));
    EXPECT_TRUE(ThreadsComeDownTo(threadsBefore)) << ThreadCount() << " threads";
    registration->Detach();
    stalled->shutdown();
  }
  // The codec table belongs to the whole process, and HandshakeAsSent reads it, so the fake is
  // taken out again.
  RegisterAudioCodec(audioCodecIDOpus, nullptr);
}

// A transmission's producer learns from Close that nobody takes its frames.
TEST(ScriptedServer, CloseEndsARunningTransmission) {
  auto s = Session();
  ASSERT_NE(s, nullptr);
  auto q = s->client->AudioOutgoing();
  // Sent before the producer starts, so that a task is known to be taking frames when Close is
  // called.
  ASSERT_TRUE(q->Send(AudioBuffer(480, 1)));
  std::atomic<bool> refused{false};
  std::jthread producer([&] {
    // Ends only when the queue refuses a buffer. If Close left the queue open, the join below
    // would not return.
    while (q->Send(AudioBuffer(480, 2))) {
    }
    refused = true;
  });
  ASSERT_TRUE(s->client->Close());
  producer.join();
  EXPECT_TRUE(refused);
}

// Where waiting for the read task could never end, Close refuses with an
// error; the session goes on, and a Close from elsewhere still works.
TEST(ScriptedServer, CloseIsRefusedOnTheReadTaskAndInsideDo) {
  // Guards the list, which is filled on the read task and compared on the test's thread.
  std::mutex mu;
  std::vector<std::string> onReadTask;
  auto listener = std::make_shared<quorleutil::Listener>();
  auto record = [&](const ClientPtr& c, const std::string& where) {
    auto r = c->Close();
    std::lock_guard lk(mu);
    onReadTask.push_back(where + ": " + (r ? std::string("closed") : r.error().Message()));
  };
  listener->UserChange = [&](const UserChangeEvent& e) { record(e.Client, "user change"); };
  listener->Disconnect = [&](const DisconnectEvent& e) { record(e.Client, "disconnect"); };
  ScriptedSessionOptions o;
  std::shared_ptr<Detacher> registration;
  o.configure = [&](Config& config) { registration = config.Listeners.Attach(listener); };
  auto s = Session(o);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->server->Send(UserMsg(2, 0, "other")));
  ASSERT_TRUE(s->log->WaitFor([](const EventLog& l) { return !l.users().empty(); }));

  // Left empty until the call has run, so that "not called" differs from a Status that reports
  // success.
  std::optional<Status> inside;
  // While Do runs, the read task may be waiting to apply a change, and Close would have to wait
  // for the read task. Neither could move, so the call must be turned down at once.
  s->client->Do([&] { inside = s->client->Close(); });
  ASSERT_TRUE(inside);
  ASSERT_FALSE(*inside);
  EXPECT_TRUE(inside->error() == ErrCloseInsideDo);
  EXPECT_EQ(inside->error().Message(), "quorle: Close called inside Do");
  ExpectStillReading(*s, 40);

  // Called from outside it succeeds, and the disconnect handler it sets off adds the second entry
  // from the read task. That handler has finished when Close returns, so the list is complete
  // without further waiting.
  ASSERT_TRUE(s->client->Close());
  // Taken after Close on purpose. Held during it, the lock would stop the disconnect handler in
  // record, and Close would wait for that handler for ever.
  std::lock_guard lk(mu);
  const std::vector<std::string> want = {"user change: quorle: Close called from the read task",
                                         "disconnect: quorle: Close called from the read task"};
  EXPECT_EQ(onReadTask, want);
  registration->Detach();
}

// A dial that gives up after a voice packet (sent before the sync) went to
// a consumer that takes none returns all the same, with that queue ended.
TEST(ScriptedServer, FailedDialEndsItsVoiceQueuesAndWaitsForNoConsumer) {
  auto codec = std::make_shared<voicetest::FakeCodec>();
  RegisterAudioCodec(audioCodecIDOpus, codec);
  auto server = Listen();
  ASSERT_NE(server, nullptr);
  auto config = NewConfig();
  // A listener that is offered the voice queue but takes nothing from it, so whoever waits for the
  // queue to empty would be stuck.
  auto stalled = std::make_shared<voicetest::RecordingListener>();
  stalled->setConsume(false);
  auto registration = config->AttachAudio(stalled);
  const size_t threadsBefore = BaselineThreadCount();
  {
    // No ServerSync follows, so the dial runs into this limit. The 1500 ms leave time for the
    // handshake and for the voice packet to reach the listener first.
    AsyncDial dial(server->Address(), "scripted", DialOptions::With(Dialer{1500ms, std::nullopt}, config));
    ASSERT_TRUE(server->Accept());
    ASSERT_TRUE(server->Handshake());
    // The order matters: the codec, then the root, then the speaker in it, then the voice. The
    // packet refers to session 2, which must be known when it arrives.
    ASSERT_TRUE(server->Send(OpusAnnounced()));
    ASSERT_TRUE(server->Send(ChannelMsg(0, std::nullopt, "Root")));
    ASSERT_TRUE(server->Send(UserMsg(2, 0, "speaker")));
    ASSERT_TRUE(server->SendFrame(MsgUDPTunnel, VoicePacket(2, 9)));
    ASSERT_TRUE(stalled->waitFor([](const auto& streams) { return streams.size() == 1; }));
    auto out = dial.Wait(10s);
    if (!out) {
      stalled->shutdown();  // frees the dial so the test can end
      FAIL() << "the failed dial waited for the stalled consumer";
    }
    ASSERT_FALSE(*out);
    EXPECT_TRUE(out->error() == ErrSyncTimeout) << out->error().Message();
  }
  const auto streams = stalled->streams();
  ASSERT_EQ(streams.size(), 1u);
  // The caller gets no client from a failed dial and could not end the queue itself, so the dial
  // must have done so before it returned.
  EXPECT_TRUE(streams[0].queue->Closed());
  // Counted after the inner block, once the AsyncDial object is gone, so that what remains would
  // be a task of the failed client.
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore)) << ThreadCount() << " threads";
  registration->Detach();
  stalled->shutdown();
  RegisterAudioCodec(audioCodecIDOpus, nullptr);
}

}  // namespace
}  // namespace quorle

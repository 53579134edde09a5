// Sessions against the real mumble-server: handshake, mirror, keep-alive,
// rejections, disconnection, kicks and bans, and channel changes made by a
// SuperUser session.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <set>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorleutil/listener.h"
#include "session_util.h"
#include "testing/events.h"
#include "testing/murmur.h"
#include "testing/scripted.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using quorletest::Dialled;
using quorletest::DialOptions;
using quorletest::EventLog;
using quorletest::MurmurServer;
using sessiontest::BaselineThreadCount;
using sessiontest::Eventually;
using sessiontest::ThreadCount;
using sessiontest::ThreadsComeDownTo;
using sessiontest::UniqueName;

// Gives null when the server did not start, with a failure already recorded. ADD_FAILURE is used
// because the fatal ASSERT macros cannot stand in a function that returns a value, so the caller
// has to end its own test with ASSERT_NE. Callers use the pointer without owning it.
MurmurServer* Shared() {
  auto s = MurmurServer::Shared();
  if (!s) ADD_FAILURE() << "mumble-server did not start: " << s.error().Message();
  return s ? *s : nullptr;
}

// Dials server as name with a fresh log; fails the test on error.
std::unique_ptr<Dialled> DialAs(const MurmurServer& server, const std::string& name, DialOptions opts = {}) {
  // The Dialled holds the log and config as well as the client, so a caller must keep it for as
  // long as it looks at events. On a failed dial it is destroyed here and the caller gets null.
  auto d = std::make_unique<Dialled>();
  if (auto r = d->Dial(server.Address(), name, std::move(opts)); !r) {
    ADD_FAILURE() << "dial " << name << ": " << r.error().Message();
    return nullptr;
  }
  return d;
}

// The same as SuperUser, with the server's password.
std::unique_ptr<Dialled> DialSuperUser(const MurmurServer& server) {
  DialOptions o;
  o.password = server.SuperUserPassword();
  return DialAs(server, "SuperUser", o);
}

// Reads Self inside Do, because the read task may be changing the mirror at the same time. Returns
// 0 if the client has no Self.
uint32_t SessionOf(Client& c) {
  uint32_t s = 0;
  c.Do([&] { s = c.Self ? c.Self->Session : 0; });
  return s;
}

// One join and one leave seen from both ends: alice is connected first and logs bob as change
// events, while bob must find her in his mirror by the time OnConnect runs. Both names are made
// unique because the server is shared with other tests.
TEST(RealServer, DialSynchronisesAndMirrorsEveryUser) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  const std::string alice = UniqueName("alice");
  const std::string bob = UniqueName("bob");

  auto a = DialAs(*server, alice);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->client->State(), StateSynced);
  // A failed ASSERT in this lambda returns from the lambda alone, which spares the lines below it
  // a null Self or a missing root; the test itself then goes on after Do.
  a->client->Do([&] {
    ASSERT_NE(a->client->Self, nullptr);
    EXPECT_EQ(a->client->Self->Name, alice);
    ASSERT_TRUE(a->client->Channels.contains(0));
    auto root = a->client->Channels.at(0);
    EXPECT_TRUE(root->IsRoot());
    EXPECT_EQ(a->client->Self->Channel, root);
    EXPECT_TRUE(root->Users.contains(a->client->Self->Session));
    EXPECT_EQ(a->client->Users.at(a->client->Self->Session), a->client->Self);
  });
  auto connects = a->log->Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].client, a->client.get());
  EXPECT_EQ(connects[0].event.WelcomeMessage,
            std::optional<std::string>("Welcome to the Tolvan test server"));
  EXPECT_EQ(connects[0].event.MaximumBitrate, std::optional<int64_t>(72000));

  // What bob's OnConnect sees: the whole mirror, already in place.
  struct Seen {
    bool self = false;
    std::set<std::string> names;
    bool allInRoot = true;
  } seen;
  auto b = std::make_unique<Dialled>();
  // The hook has to be in place before Dial, since OnConnect runs while the dial is completing. It
  // fills seen, which the test reads once Dial has returned.
  b->log->onConnect = [&](const ConnectEvent& e) {
    seen.self = e.Client->Self != nullptr && e.Client->Self->Name == bob;
    auto root = e.Client->Channels.Find({});
    for (const auto& [session, u] : e.Client->Users) {
      seen.names.insert(u->Name);
      // Checks the link in both directions: the user points at the root, and the root's Users
      // holds the session. The flag starts true, so a single misplaced user, or a missing root,
      // clears it for good.
      if (!root || u->Channel != root || !root->Users.contains(session)) seen.allInRoot = false;
    }
  };
  auto dialled = b->Dial(server->Address(), bob);
  ASSERT_TRUE(dialled) << dialled.error().Message();
  EXPECT_TRUE(seen.self);
  EXPECT_TRUE(seen.names.contains(alice));
  EXPECT_TRUE(seen.names.contains(bob));
  EXPECT_TRUE(seen.allInRoot);
  // Nothing of the initial state came as a change event (permission
  // updates for known channels may follow the sync).
  for (const auto& u : b->log->Users()) EXPECT_FALSE(u.event.Type.Has(UserChangeConnected));
  for (const auto& c : b->log->Channels()) EXPECT_FALSE(c.event.Type.Has(ChannelChangeCreated));

  // alice sees bob join: connected and placed in the root (129), and his
  // name, which the server's message carries, differs from the empty one.
  const uint32_t bobSession = SessionOf(*b->client);
  ASSERT_TRUE(a->log->WaitFor([&](const EventLog& l) {
    for (const auto& u : l.users()) {
      if (u.event.User->Session == bobSession) return true;
    }
    return false;
  })) << server->Log();
  // Looks at the first event about bob and then breaks off, so later updates about him do not
  // disturb the exact comparison.
  for (const auto& u : a->log->Users()) {
    if (u.event.User->Session != bobSession) continue;
    EXPECT_EQ(u.event.Type, UserChangeConnected | UserChangeChannel | UserChangeName);
    // Has asks for all the bits of its argument and ignores others, so 129 passes even though the
    // name bit is set too. The EXPECT_EQ above is the check that rules out extra bits.
    EXPECT_TRUE(u.event.Type.Has(UserChangeType(129)));
    EXPECT_EQ(u.event.Actor, nullptr);
    break;
  }

  // bob leaves: alice gets exactly UserChangeDisconnected (2) and loses him.
  ASSERT_TRUE(b->client->Disconnect());
  ASSERT_TRUE(a->log->WaitFor([&](const EventLog& l) {
    for (const auto& u : l.users()) {
      if (u.event.User->Session == bobSession && u.event.Type.Has(UserChangeDisconnected)) return true;
    }
    return false;
  }));
  for (const auto& u : a->log->Users()) {
    if (u.event.User->Session == bobSession && u.event.Type.Has(UserChangeDisconnected)) {
      EXPECT_EQ(u.event.Type, UserChangeDisconnected);
      EXPECT_EQ(u.event.Type.value, 2);
    }
  }
  // A user is held in two places, the client's Users and the Users of his channel, and a leave
  // must clear both. Alice's own entry has to survive it.
  a->client->Do([&] {
    EXPECT_FALSE(a->client->Users.contains(bobSession));
    EXPECT_FALSE(a->client->Channels.at(0)->Users.contains(bobSession));
    EXPECT_EQ(a->client->Users.Find(bob), nullptr);
    EXPECT_NE(a->client->Users.Find(alice), nullptr);
  });
}

TEST(RealServer, VerificationAgainstTheTestCA) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string what;
    std::string host;
    // The name to check the certificate against in place of the dialled host. In the wrong-name
    // rows the connection still goes to localhost, while the certificate is compared with
    // wrong.example.
    std::string serverName;
    // The two wrong-name rows differ in this flag alone: the same mismatch ends the dial when it
    // is false and is let through when it is true.
    bool insecure;
    bool ok;
  } cases[] = {
      {"host name in the certificate", "localhost", "", false, true},
      {"address in the certificate", "127.0.0.1", "", false, true},
      {"wrong host name", "localhost", "wrong.example", false, false},
      {"wrong host name, insecure", "localhost", "wrong.example", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DialOptions o;
    o.tls.ServerName = c.serverName;
    o.tls.InsecureSkipVerify = c.insecure;
    o.dialer.Timeout = 5s;
    auto r = quorletest::Dial(fmt::format("{}:{}", c.host, server->Port()), UniqueName("tls"), o);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("dial succeeded") : r.error().Message());
    if (r) {
      EXPECT_EQ((*r)->State(), StateSynced);
      quorletest::Hangup(*r);
    } else {
      // The error must give both the cause and the name that did not match, so that a refused
      // connection or a timeout cannot pass for a failed verification.
      EXPECT_NE(r.error().Message().find("certificate verify failed"), std::string::npos)
          << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.serverName), std::string::npos) << r.error().Message();
    }
  }
}

TEST(RealServer, ClientCertificateIsPresented) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  auto cert = server->MakeClientCertificate("certuser");
  ASSERT_TRUE(cert) << cert.error().Message();
  // The expected hash is computed here from the certificate itself, independently of the session,
  // and later compared with the one that came back through the server into Self.
  auto sha1 = quorletest::CertificateSHA1(cert->certPem);
  ASSERT_TRUE(sha1) << sha1.error().Message();
  DialOptions o;
  o.tls.CertificateFile = cert->pemFile;
  auto d = DialAs(*server, UniqueName("certuser"), o);
  ASSERT_NE(d, nullptr);
  // The server reports the hash of the certificate the user presented.
  std::string hash;
  d->client->Do([&] { hash = d->client->Self->Hash; });
  EXPECT_EQ(hash, *sha1);

  // A file without a key is refused before anything is sent.
  DialOptions bad;
  bad.tls.CertificateFile = cert->certFile;
  auto r = server->Dial(UniqueName("nokey"), bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(cert->certFile), std::string::npos) << r.error().Message();
}

TEST(RealServer, SelfMadeIdentityIsAcceptedAndPresentedFromMemory) {
  // The kind of identity the program makes for itself: the server takes it,
  // and once loaded it needs its file no more.
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  auto pem = NewSelfSignedIdentity("identity user");
  ASSERT_TRUE(pem) << pem.error().Message();
  auto dir = quorletest::TempDir::Make("identity");
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string file = dir->Path() + "/identity.pem";
  ASSERT_TRUE(quorletest::WriteFile(file, *pem, 0600));
  auto pair = LoadKeyPair(file);
  ASSERT_TRUE(pair) << pair.error().Message();
  auto sha1 = quorletest::CertificateSHA1(*pem);
  ASSERT_TRUE(sha1) << sha1.error().Message();
  EXPECT_EQ((*pair)->CertificateHash(), *sha1);
  // The file goes before the first dial, so both handshakes below can work only from the key pair
  // already loaded.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  DialOptions o;
  o.tls.Identity = *pair;
  // Two sessions use the same loaded pair one after the other, which shows that a dial does not
  // use it up.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto d = DialAs(*server, UniqueName("identity"), o);
    ASSERT_NE(d, nullptr);
    std::string hash;
    d->client->Do([&] { hash = d->client->Self->Hash; });
    EXPECT_EQ(hash, *sha1);
  }
  // Two identities made one after the other are two different ones.
  auto other = NewSelfSignedIdentity("identity user");
  ASSERT_TRUE(other);
  EXPECT_NE(quorletest::CertificateSHA1(*other).value_or(""), *sha1);
}

TEST(RealServer, KeyPairsThatCannotBeLoadedNameTheirFile) {
  auto dir = quorletest::TempDir::Make("badpair");
  ASSERT_TRUE(dir) << dir.error().Message();
  auto a = NewSelfSignedIdentity("a"), b = NewSelfSignedIdentity("b");
  ASSERT_TRUE(a && b);
  // The PEM text is cut at the certificate's header: what comes before it is the key, the rest is
  // the certificate. Joining the key half of one identity to the certificate half of another
  // therefore gives a well-formed file whose two parts do not belong together.
  auto keyOf = [](const std::string& pem) { return pem.substr(0, pem.find("-----BEGIN CERTIFICATE")); };
  auto certOf = [](const std::string& pem) { return pem.substr(pem.find("-----BEGIN CERTIFICATE")); };
  struct Case {
    std::string what;
    std::optional<std::string> text;  // nullopt: no file
    // The certificate is reported before the key: garbage, which has neither, is expected to fail
    // as a certificate. A key that loads but does not match counts as a key error.
    std::string expect;
  } cases[] = {
      {"missing file", std::nullopt, "loading certificate"},
      {"no certificate", keyOf(*a), "loading certificate"},
      {"no key", certOf(*a), "loading key"},
      {"the key of another certificate", keyOf(*b) + certOf(*a), "loading key"},
      {"garbage", std::string("hello\n"), "loading certificate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = fmt::format("{}/case{}.pem", dir->Path(), n++);
    // The missing-file case writes nothing, but its path is still built and must appear in the
    // error. The counter gives each case its own path, so no case finds a file left by an earlier
    // one.
    if (c.text) {
      ASSERT_TRUE(quorletest::WriteFile(file, *c.text, 0600));
    }
    auto r = LoadKeyPair(file);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(file), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.expect), std::string::npos) << r.error().Message();
  }
}

TEST(RealServer, RegisteredCertificateIsKnownAgain) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  const std::string name = UniqueName("regular");
  auto cert = server->MakeClientCertificate(name);
  ASSERT_TRUE(cert) << cert.error().Message();
  DialOptions withCert;
  withCert.tls.CertificateFile = cert->pemFile;

  // Carries the id the server assigned out of the first session's scope. That session ends with
  // its block, so the second visit is a new connection that has just the certificate in common
  // with the first.
  uint32_t id = 0;
  {
    auto d = DialAs(*server, name, withCert);
    ASSERT_NE(d, nullptr);
    const uint32_t session = SessionOf(*d->client);
    d->client->Do([&] { EXPECT_FALSE(d->client->Self->IsRegistered()); });
    // Registering oneself: the own session with user id 0.
    MumbleProto::UserState reg;
    reg.set_session(session);
    reg.set_user_id(0);
    ASSERT_TRUE(d->client->Conn->WriteProto(reg));
    // Registration is complete when the server's answer has changed the mirror, not when the
    // request has been written, so the id is read after this event.
    ASSERT_TRUE(d->log->WaitFor([&](const EventLog& l) {
      for (const auto& u : l.users()) {
        if (u.event.User->Session == session && u.event.Type.Has(UserChangeRegistered)) return true;
      }
      return false;
    })) << server->Log();
    d->client->Do([&] {
      EXPECT_TRUE(d->client->Self->IsRegistered());
      id = d->client->Self->UserID;
    });
    EXPECT_NE(id, 0u);
  }
  // Known by the certificate on the next visit.
  {
    auto d = DialAs(*server, name, withCert);
    ASSERT_NE(d, nullptr);
    d->client->Do([&] { EXPECT_EQ(d->client->Self->UserID, id); });
  }
  // The name is taken now: without the certificate it is refused.
  auto r = server->Dial(name);
  // If the server did let the client in, the session is hung up first, because the assertion below
  // leaves the test at once.
  if (r) quorletest::Hangup(*r);
  ASSERT_FALSE(r) << "a registered name was let in without its certificate";
  ASSERT_NE(r.error().AsReject(), nullptr) << r.error().Message();
  EXPECT_EQ(r.error().AsReject()->Type, RejectUserCredentials);
  // 26 is the length of "incorrect user credentials"; any reason the server adds after it is left
  // out of the comparison.
  EXPECT_EQ(r.error().Message().substr(0, 26), "incorrect user credentials");
}

TEST(RealServer, RoundTripWindowFillsWithRealMeasurements) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  auto d = DialAs(*server, UniqueName("pinger"));
  ASSERT_NE(d, nullptr);
  auto& c = *d->client;
  // The ping task sent one at once; twelve more now, each echoed by the server.
  for (int i = 0; i < 12; ++i) {
    MumbleProto::Ping p;
    // The stamp comes back in the server's echo and is what the round trip is measured from. It
    // has to be in the clock and unit the client reckons with, or the results would fall outside
    // the 0 to 2000 checked below.
    p.set_timestamp(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()));
    ASSERT_TRUE(c.Conn->WriteProto(p));
  }
  // The ping sent at the start plus the twelve above make 13 answers, one more than the window's
  // 12 places. Waiting for the count first means the window is full before it is copied.
  ASSERT_TRUE(Eventually([&] { return quorle::internal::state(c).tcpPacketsReceived.load() >= 13; }))
      << quorle::internal::state(c).tcpPacketsReceived.load();

  // The window is the read task's; copy it there, on the echo of a change we ask for.
  std::mutex mu;
  std::optional<std::array<float, 12>> window;
  float avg = 0, var = 0;
  auto probe = std::make_shared<quorleutil::Listener>();
  // Runs on the read task, which owns the window, so the array, the average and the variance are
  // taken from the same state. The mutex covers the three copies, which the test's thread reads
  // later.
  probe->UserChange = [&](const UserChangeEvent& e) {
    std::lock_guard lk(mu);
    window = quorle::internal::state(*e.Client).tcpPingTimes;
    avg = e.Client->PingAverage();
    var = e.Client->PingVariance();
  };
  // Attached after the 13 answers are in, so no earlier event can copy a window that is still
  // filling. Any user change would trigger the copy; the self-mute below makes sure that one
  // comes.
  auto detach = d->config->Attach(probe);
  MumbleProto::UserState mute;
  mute.set_session(SessionOf(c));
  mute.set_self_mute(true);
  ASSERT_TRUE(c.Conn->WriteProto(mute));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return window.has_value();
  }));
  // The callback refers to locals of this test, so it is detached as soon as the copy is there and
  // before the figures are compared.
  detach->Detach();
  std::lock_guard lk(mu);
  float sum = 0;
  for (float rtt : *window) {
    EXPECT_GT(rtt, 0.0f);
    EXPECT_LT(rtt, 2000.0f);
    sum += rtt;
  }
  const float mean = sum / 12;
  float sq = 0;
  for (float rtt : *window) sq += (mean - rtt) * (mean - rtt);
  // The tolerance is relative for larger values and absolute for small ones: a mean of 5 may be
  // off by 0.005, a mean of 0.2 by 0.001. The variance is that of the whole window, divided by 12
  // and not by 11.
  EXPECT_NEAR(avg, mean, 1e-3 * std::max(1.0f, mean));
  EXPECT_NEAR(var, sq / 12, 1e-3 * std::max(1.0f, sq / 12));
}

TEST(RealServer, RejectionsCarryTheirTexts) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  quorletest::MurmurOptions withPassword;
  withPassword.serverPassword = "letmein";
  // A second server is needed for the password cases, as the shared one lets clients in without a
  // password. It has to outlive the table, which holds plain pointers to both.
  auto guarded = MurmurServer::Start(withPassword);
  ASSERT_TRUE(guarded) << guarded.error().Message();

  // A name in use cannot be shown here: the server lets a second session
  // from the same address take the name over (a reconnection), and every
  // test client comes from 127.0.0.1. The scripted server covers it.

  struct Case {
    std::string what;
    const MurmurServer* server;
    std::string name;
    std::string password;
    int32_t type;
    std::string text;
  } cases[] = {
      {"wrong server password", guarded->get(), UniqueName("dave"), "wrong", RejectServerPassword,
       "incorrect server password"},
      {"no server password", guarded->get(), UniqueName("dave"), "", RejectServerPassword,
       "incorrect server password"},
      {"name with a space", server, "bad name", "", RejectUserName, "invalid username"},
      {"name with a slash", server, "bad/name", "", RejectUserName, "invalid username"},
      {"SuperUser without its password", server, "SuperUser", "nope", RejectUserCredentials,
       "incorrect user credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Dialled is used directly, since DialAs would count the expected refusal as a failure. It
    // also keeps the log at hand after the failed dial, to show that no event was delivered.
    Dialled d;
    DialOptions o;
    o.password = c.password;
    auto r = d.Dial(c.server->Address(), c.name, o);
    if (r) {
      ADD_FAILURE() << "dial succeeded";
      continue;
    }
    const RejectError* rej = r.error().AsReject();
    ASSERT_NE(rej, nullptr) << r.error().Message();
    EXPECT_EQ(rej->Type, c.type);
    // The server adds a reason after the fixed text.
    EXPECT_EQ(r.error().Message().substr(0, c.text.size()), c.text) << r.error().Message();
    // The client's error passes the rejection's own text on unchanged, without a prefix.
    EXPECT_EQ(r.error().Message(), rej->Error());
    // A refused dial never became a session, so it must report neither a connect nor a disconnect;
    // the caller learns of it from the returned error.
    EXPECT_TRUE(d.log->Connects().empty());
    EXPECT_TRUE(d.log->Disconnects().empty());
  }

  // The right password gets in.
  DialOptions ok;
  ok.password = "letmein";
  auto in = (*guarded)->Dial(UniqueName("dave"), ok);
  ASSERT_TRUE(in) << in.error().Message();
  quorletest::Hangup(*in);
}

TEST(RealServer, DisconnectDeliversExactlyOneUserDisconnect) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  auto d = DialAs(*server, UniqueName("leaver"));
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->client->Disconnect());
  ASSERT_TRUE(d->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }));
  // A little longer, in case a second one is on its way.
  std::this_thread::sleep_for(200ms);
  auto ds = d->log->Disconnects();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].event.Type, DisconnectUser);
  EXPECT_EQ(ds[0].client, d->client.get());
  EXPECT_TRUE(ds[0].event.String.empty());
  EXPECT_EQ(d->client->State(), StateDisconnected);
  // A second Disconnect is an error with a fixed value that callers can compare against. Close
  // differs: repeating it succeeds, as the next test shows.
  auto again = d->client->Disconnect();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == ErrAlreadyDisconnected);
  EXPECT_EQ(again.error().Message(), "quorle: client is already disconnected");
}

// Close on a live session: when it returns the client's tasks are gone
// (a transmission's encoder task included), OnDisconnect has run, and the
// server has let the user go; a second Close changes nothing.
TEST(RealServer, CloseLeavesNothingOfTheClientRunning) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  auto watcher = DialAs(*server, UniqueName("watcher"));
  ASSERT_NE(watcher, nullptr);
  // Taken after the watcher has connected, so the watcher's own threads are part of the baseline
  // and what is counted above it belongs to the closer.
  const size_t threadsBefore = BaselineThreadCount();
  auto d = DialAs(*server, UniqueName("closer"));
  ASSERT_NE(d, nullptr);
  const uint32_t session = SessionOf(*d->client);
  auto transmission = d->client->AudioOutgoing();
  // A first buffer, 480 samples of value 3, gets the transmission going, so that its encoder task
  // is among those Close has to end.
  ASSERT_TRUE(transmission->Send(AudioBuffer(480, 3)));
  EXPECT_GE(ThreadCount(), threadsBefore + 3);  // read, ping and encoder tasks

  ASSERT_TRUE(d->client->Close());
  EXPECT_TRUE(ThreadsComeDownTo(threadsBefore)) << ThreadCount() << " threads";
  // The test still holds the queue after Close. Sending into it must fail and not wait for an
  // encoder that is gone.
  EXPECT_FALSE(transmission->Send(AudioBuffer(480, 4)));
  // No waiting here, unlike after Disconnect: when Close returns, the event must already be in the
  // log. The watcher hears of it over the network and so does need a wait.
  auto ds = d->log->Disconnects();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].event.Type, DisconnectUser);
  EXPECT_EQ(d->client->State(), StateDisconnected);
  EXPECT_TRUE(watcher->log->WaitFor([&](const EventLog& l) {
    for (const auto& u : l.users()) {
      if (u.event.User->Session == session && u.event.Type.Has(UserChangeDisconnected)) return true;
    }
    return false;
  })) << server->Log();
  EXPECT_TRUE(d->client->Close());
  EXPECT_EQ(d->log->Disconnects().size(), 1u);
}

// A server of its own: a ban shuts out the whole loopback address.
TEST(RealServerAdmin, SuperUserKicksOneAndBansAnother) {
  auto server = MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto admin = DialSuperUser(**server);
  ASSERT_NE(admin, nullptr);
  // Both victims connect before the first removal, because after the ban no new client from this
  // address would get in. Sessions already open are not cut off by it, so the admin can still be
  // checked.
  auto kicked = DialAs(**server, "kickme");
  auto banned = DialAs(**server, "banme");
  ASSERT_NE(kicked, nullptr);
  ASSERT_NE(banned, nullptr);
  const uint32_t adminSession = SessionOf(*admin->client);
  const uint32_t kickedSession = SessionOf(*kicked->client);
  const uint32_t bannedSession = SessionOf(*banned->client);
  // The admin must know both before it acts, or its events lack the users.
  ASSERT_TRUE(Eventually([&] {
    bool both = false;
    admin->client->Do([&] {
      both = admin->client->Users.contains(kickedSession) && admin->client->Users.contains(bannedSession);
    });
    return both;
  }));

  struct Case {
    Dialled* victim;
    uint32_t session;
    bool ban;
    DisconnectType expected;
    // What the admin's log shows. A ban carries the kicked bit as well, so that bit alone does not
    // tell a kick from a ban.
    UserChangeType seen;
  } cases[] = {
      {kicked.get(), kickedSession, false, DisconnectKicked, UserChangeDisconnected | UserChangeKicked},
      {banned.get(), bannedSession, true, DisconnectBanned,
       UserChangeDisconnected | UserChangeKicked | UserChangeBanned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ban ? "ban" : "kick");
    MumbleProto::UserRemove rm;
    rm.set_session(c.session);
    rm.set_reason("test over");
    if (c.ban) rm.set_ban(true);
    ASSERT_TRUE(admin->client->Conn->WriteProto(rm));
    ASSERT_TRUE(c.victim->log->WaitFor([](const EventLog& l) { return !l.disconnects().empty(); }))
        << (*server)->Log();
    auto ds = c.victim->log->Disconnects();
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].event.Type, c.expected);
    EXPECT_EQ(c.victim->client->State(), StateDisconnected);

    // The victim and the admin get the news on separate connections, so the victim's disconnect
    // does not prove that the admin's event has arrived.
    ASSERT_TRUE(admin->log->WaitFor([&](const EventLog& l) {
      for (const auto& u : l.users()) {
        if (u.event.User->Session == c.session && u.event.Type.Has(UserChangeDisconnected)) return true;
      }
      return false;
    }));
    for (const auto& u : admin->log->Users()) {
      if (u.event.User->Session != c.session || !u.event.Type.Has(UserChangeDisconnected)) continue;
      EXPECT_EQ(u.event.Type, c.seen);
      ASSERT_NE(u.event.Actor, nullptr);
      EXPECT_EQ(u.event.Actor->Session, adminSession);
      EXPECT_EQ(u.event.String, "test over");
    }
  }
}

TEST(RealServer, ChannelsMadeBySuperUserReachOtherClients) {
  auto* server = Shared();
  ASSERT_NE(server, nullptr);
  auto admin = DialSuperUser(*server);
  ASSERT_NE(admin, nullptr);
  auto watcher = DialAs(*server, UniqueName("watcher"));
  ASSERT_NE(watcher, nullptr);
  auto& w = *watcher;

  // The events of one channel, as the watcher saw them.
  auto eventsOf = [&](const ChannelPtr& ch) {
    // Compares channel pointers, not names, so the events stay attributed to the channel after it
    // is renamed. The result is a copy, and each call looks at the log afresh.
    std::vector<ChannelChangeEvent> out;
    for (const auto& e : w.log->Channels()) {
      if (e.event.Channel == ch) out.push_back(e.event);
    }
    return out;
  };
  auto waitCount = [&](const ChannelPtr& ch, size_t n) {
    return Eventually([&] { return eventsOf(ch).size() >= n; });
  };
  // Names are read under the state lock: the read task may be changing them.
  auto find = [&](const std::string& name) {
    ChannelPtr ch;
    EXPECT_TRUE(Eventually([&] {
      w.client->Do([&] { ch = w.client->Channels.Find({name}); });
      return ch != nullptr;
    })) << server->Log();
    return ch;
  };

  const std::string lobby = UniqueName("Lobby");
  const std::string attic = UniqueName("Attic");
  for (const auto& name : {lobby, attic}) {
    MumbleProto::ChannelState make;
    // No channel id is set, which makes this a request for a new channel; the steps further down
    // name an existing id and so change that channel.
    make.set_parent(0);
    make.set_name(name);
    ASSERT_TRUE(admin->client->Conn->WriteProto(make));
  }
  const auto lobbyCh = find(lobby);
  const auto atticCh = find(attic);
  ASSERT_NE(lobbyCh, nullptr);
  ASSERT_NE(atticCh, nullptr);
  // The mirror can show the channel before its event has been logged, so finding it is not enough
  // to read eventsOf.
  ASSERT_TRUE(waitCount(lobbyCh, 1));
  const auto made = eventsOf(lobbyCh).front();
  // New, placed under the root, named.
  EXPECT_TRUE(made.Type.Has(ChannelChangeCreated | ChannelChangeMoved | ChannelChangeName))
      << made.Type.value;
  EXPECT_FALSE(made.Type.Has(ChannelChangeRemoved));
  w.client->Do([&] {
    EXPECT_EQ(lobbyCh->Parent(), w.client->Channels.at(0));
    EXPECT_TRUE(w.client->Channels.at(0)->Children.contains(lobbyCh->ID));
  });

  struct Step {
    std::string what;
    // Sets the one field the step is about. Together with the channel's id this makes a message
    // that changes a single thing, so the event can be compared for exact equality.
    std::function<void(MumbleProto::ChannelState&)> fill;
    ChannelChangeType expected;
  } steps[] = {
      {"rename", [&](MumbleProto::ChannelState& m) { m.set_name(lobby + "-renamed"); }, ChannelChangeName},
      {"describe", [](MumbleProto::ChannelState& m) { m.set_description("a quiet room"); },
       ChannelChangeDescription},
      {"move under the other", [&](MumbleProto::ChannelState& m) { m.set_parent(atticCh->ID); },
       ChannelChangeMoved},
      {"link", [&](MumbleProto::ChannelState& m) { m.add_links_add(atticCh->ID); }, ChannelChangeLinks},
  };
  // The number of events already dealt with, and so the index of the next. Creation is event 0;
  // the rename waits for two events and reads index 1, after which seen is 2 and the next step
  // reads index 2.
  size_t seen = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    MumbleProto::ChannelState m;
    m.set_channel_id(lobbyCh->ID);
    s.fill(m);
    ASSERT_TRUE(admin->client->Conn->WriteProto(m));
    ASSERT_TRUE(waitCount(lobbyCh, seen + 1)) << server->Log();
    const auto e = eventsOf(lobbyCh)[seen];
    // Takes the full count, not seen + 1, so that an extra event logged by now is not mistaken for
    // the next step's result.
    seen = eventsOf(lobbyCh).size();
    EXPECT_EQ(e.Channel, lobbyCh);
    EXPECT_EQ(e.Type, s.expected) << e.Type.value;
  }
  // The move has to show at three points: the channel's parent, the new parent's Children and the
  // old parent's. The link was requested on one channel, yet both must list it.
  w.client->Do([&] {
    EXPECT_EQ(lobbyCh->Name, lobby + "-renamed");
    EXPECT_EQ(lobbyCh->Description, "a quiet room");
    EXPECT_EQ(lobbyCh->Parent(), atticCh);
    EXPECT_TRUE(atticCh->Children.contains(lobbyCh->ID));
    EXPECT_FALSE(w.client->Channels.at(0)->Children.contains(lobbyCh->ID));
    EXPECT_TRUE(lobbyCh->Links.contains(atticCh->ID));
    EXPECT_TRUE(atticCh->Links.contains(lobbyCh->ID));
  });

  MumbleProto::ChannelRemove rm;
  rm.set_channel_id(lobbyCh->ID);
  ASSERT_TRUE(admin->client->Conn->WriteProto(rm));
  ASSERT_TRUE(waitCount(lobbyCh, seen + 1));
  const auto gone = eventsOf(lobbyCh).back();
  EXPECT_EQ(gone.Type, ChannelChangeRemoved);
  // Removal has to clear the channel from the client's map, from its parent's Children and from
  // the Links of the channel it was linked to, or stale ids would remain there.
  w.client->Do([&] {
    EXPECT_FALSE(w.client->Channels.contains(lobbyCh->ID));
    EXPECT_FALSE(atticCh->Children.contains(lobbyCh->ID));
    EXPECT_FALSE(atticCh->Links.contains(lobbyCh->ID));
  });
  // The test's own pointer keeps the object alive after removal, so its ID could still be read
  // above; what marks it as gone is that it no longer has a client.
  EXPECT_EQ(lobbyCh->GetClient(), nullptr);
}

}  // namespace
}  // namespace quorle

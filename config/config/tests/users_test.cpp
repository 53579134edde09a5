// Per-server, per-user volumes, the server address key, the calls from the
// protocol's read task and the UI loop, and path expansion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/stored_users.h"
#include "config/testing/test_util.h"
#include "config/user_config.h"
#include "quorle/client.h"
#include "quorle/config.h"
#include "quorle/internal/client_state.h"
#include "quorle/user.h"
#include "testing/memstream.h"

namespace config {
namespace {

using ::testing::HasSubstr;
using testing::ReadAll;
using testing::ScratchDir;
using testing::WriteAll;

// Checks how stored volumes are keyed, how they move between the configuration and a user, and how
// paths are expanded. An address becomes a host and a port in makeHostPort; findServer and
// findUser then return the matching entry or append one. UpdateUser copies from that entry to the
// user and UpdateConfig copies the other way, both taking the address from the user's client,
// which Connected supplies without a network. Tests that never save build a Config directly,
// without a load, so it starts from the defaults.
TEST(ServerKey, AddressForms) {
  struct Case {
    const char* address;
    HostPort want;
  };
  // Without brackets, the port is the text between the first colon and the next one or the end.
  // "example.org:1234:extra" therefore gives 1234, while "::1" has nothing between its two colons
  // and so stays whole with the default port.
  const Case cases[] = {
      {"example.org:64738", {"example.org", 64738}},
      {"example.org:1234", {"example.org", 1234}},
      {"example.org:1234:extra", {"example.org", 1234}},
      {"127.0.0.1:64738", {"127.0.0.1", 64738}},
      // A bracketed literal with a port: the text inside the brackets.
      {"[::1]:64738", {"::1", 64738}},
      {"[2001:db8::7]:5000", {"2001:db8::7", 5000}},
      {"[fe80::1%eth0]", {"fe80::1%eth0", 64738}},
      // No readable port: the whole address, the default port.
      {"example.org", {"example.org", 64738}},
      {"::1", {"::1", 64738}},
      {"example.org:", {"example.org:", 64738}},
      {"example.org:abc", {"example.org:abc", 64738}},
      {"example.org:-1", {"example.org:-1", 64738}},
      {"example.org:99999999999", {"example.org:99999999999", 64738}},
      {"[::1]:x", {"[::1]:x", 64738}},
      {"[::1]5000", {"[::1]5000", 64738}},
      {"[::1", {"[::1", 64738}},
      {"", {"", 64738}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeHostPort(c.address), c.want) << c.address;
  }
}

TEST(ServerKey, EntriesAreKeptPerServerAndUser) {
  Config cfg("/nonexistent/never-saved.yaml");
  // The same name on two ports, a host name and its address, and a name in
  // another case are all separate servers; a second look-up finds the first.
  config::detail::StoredUsers::storeCurrent(cfg, "example.org:64738", "alice", 2, 0.5f);
  config::detail::StoredUsers::storeCurrent(cfg, "example.org:1234", "alice", 3, 0.75f);
  config::detail::StoredUsers::storeCurrent(cfg, "localhost:64738", "bob", 4, 1.5f);
  config::detail::StoredUsers::storeCurrent(cfg, "127.0.0.1:64738", "bob", 5, 2.0f);
  config::detail::StoredUsers::storeCurrent(cfg, "Example.org:64738", "alice", 6, 0.25f);
  config::detail::StoredUsers::storeCurrent(cfg, "example.org:64738", "Alice", 7, 0.125f);
  config::detail::StoredUsers::storeCurrent(cfg, "example.org:64738", "alice", 8,
                                            0.0625f);  // replaces the first
  config::detail::StoredUsers::storeCurrent(cfg, "[::1]:64738", "carol", 9, 1.0f);
  config::detail::StoredUsers::storeCurrent(cfg, "[::1]:64739", "carol", 10, 1.0f);

  // Nine calls leave seven servers and eight users. Servers stand in the order they were first
  // stored, because findServer appends, and a replaced entry keeps its place: "alice" with boost 8
  // still comes before "Alice". Hosts and names are compared exactly, with no case folding or name
  // resolution.
  const std::vector<server> want = {
      {"example.org", 64738, {{"alice", 8, 0.0625f}, {"Alice", 7, 0.125f}}},
      {"example.org", 1234, {{"alice", 3, 0.75f}}},
      {"localhost", 64738, {{"bob", 4, 1.5f}}},
      {"127.0.0.1", 64738, {{"bob", 5, 2.0f}}},
      {"Example.org", 64738, {{"alice", 6, 0.25f}}},
      {"::1", 64738, {{"carol", 9, 1.0f}}},
      {"::1", 64739, {{"carol", 10, 1.0f}}},
  };
  EXPECT_EQ(*cfg.Snapshot().Servers, want);
}

TEST(ServerKey, AddressesWithoutAPortDoNotFail) {
  Config cfg("/nonexistent/never-saved.yaml");
  std::atomic<uint16_t> boost{0};
  std::atomic<float> volume{0};
  for (const char* a : {"example.org", "::1", "host:abc", "[::1", ""}) {
    config::detail::StoredUsers::applyStored(cfg, a, "u", boost, volume);
    EXPECT_EQ(boost.load(), 1) << a;
    EXPECT_EQ(volume.load(), 1.0f) << a;
    config::detail::StoredUsers::storeCurrent(cfg, a, "u", 2, 0.5f);
    config::detail::StoredUsers::applyStored(cfg, a, "u", boost, volume);
    EXPECT_EQ(boost.load(), 2) << a;
    EXPECT_EQ(volume.load(), 0.5f) << a;
  }
  EXPECT_EQ(cfg.Snapshot().Servers->size(), 5u);
  // And the document still encodes and reads back.
  auto text = EncodeConfig(cfg.Snapshot());
  ASSERT_TRUE(text);
  auto back = DecodeConfig(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, cfg.Snapshot());
}

// A user of a connection over an in-memory stream.
struct Connected {
  explicit Connected(const std::string& address) {
    auto lib = quorle::NewConfig();
    // This address is the key UpdateUser and UpdateConfig file the user under; the stream itself
    // is the in-memory pipe below.
    lib->Address = address;
    auto [a, b] = quorle::MemoryPipe();
    peer = std::move(b);
    client = quorle::internal::Access::newClient(lib, std::move(a));
  }
  quorle::UserPtr User(uint32_t session, const std::string& name) {
    auto u = std::make_shared<quorle::User>(session);
    u->Name = name;
    // Without this link GetClient returns null, and UpdateUser and UpdateConfig return without
    // doing anything.
    quorle::internal::Access::client(*u).store(client);
    return u;
  }
  std::unique_ptr<quorle::Stream> peer;
  std::shared_ptr<quorle::Client> client;
};

TEST(UpdateUser, AppliesStoredVolumesAndAddsOnlyChangedUsers) {
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  // An earlier version kept an entry for every user seen, at 1 and 1 too.
  const std::string before =
      "servers:\n"
      "  - host: example.org\n"
      "    port: 64738\n"
      "    users:\n"
      "      - username: alice\n        boost: 3\n        volume: 0.5\n"
      "      - username: alice\n        boost: 7\n        volume: 0.75\n"
      "      - username: zero\n        boost: 0\n        volume: 2\n"
      "      - username: seen\n        boost: 1\n        volume: 1\n"
      "  - host: example.org\n"
      "    port: 1234\n"
      "    users:\n"
      "      - username: alice\n        boost: 5\n        volume: 0.25\n";
  WriteAll(fn, before);
  auto cfg = NewConfig(fn);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The file as the program writes it (every setting), before any join.
  ASSERT_TRUE((*cfg)->SaveConfig());
  const std::string written = ReadAll(fn);
  ASSERT_THAT(written, HasSubstr(before));

  Connected conn("example.org:64738");
  // Of two entries with one name the first decides.
  auto alice = conn.User(1, "alice");
  (*cfg)->UpdateUser(*alice);
  EXPECT_EQ(alice->Boost.load(), 3);
  EXPECT_EQ(alice->Volume.load(), 0.5f);

  // A stored boost of 0 is applied as 1; the stored value stays.
  auto zero = conn.User(2, "zero");
  (*cfg)->UpdateUser(*zero);
  EXPECT_EQ(zero->Boost.load(), 1);
  EXPECT_EQ(zero->Volume.load(), 2.0f);

  // The other port is another server.
  Connected other("example.org:1234");
  auto alice2 = other.User(1, "alice");
  (*cfg)->UpdateUser(*alice2);
  EXPECT_EQ(alice2->Boost.load(), 5);
  EXPECT_EQ(alice2->Volume.load(), 0.25f);

  // A user seen for the first time plays at 1 and 1 and adds nothing, on a
  // known server or an unknown one: the file written after joins of users
  // whose volume nobody changed is the file that was read, byte for byte.
  auto dave = conn.User(3, "dave");
  dave->Boost = 9;
  dave->Volume = 9.0f;
  (*cfg)->UpdateUser(*dave);
  EXPECT_EQ(dave->Boost.load(), 1);
  EXPECT_EQ(dave->Volume.load(), 1.0f);
  Connected unknown("example.net:64738");
  auto erin = unknown.User(1, "erin");
  erin->Volume = 0.5f;
  (*cfg)->UpdateUser(*erin);
  EXPECT_EQ(erin->Volume.load(), 1.0f);
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < 50; ++i) (*cfg)->UpdateUser(*conn.User(10 + i, "user" + std::to_string(i)));
  }
  ASSERT_TRUE((*cfg)->SaveConfig());
  EXPECT_EQ(ReadAll(fn), written);

  // A changed volume adds the entry (found through the index of the names),
  // the next lookup reads it, and a second change replaces it.
  auto u7 = conn.User(99, "user7");
  u7->Boost = 4;
  u7->Volume = 0.25f;
  (*cfg)->UpdateConfig(*u7);
  auto again = conn.User(100, "user7");
  (*cfg)->UpdateUser(*again);
  EXPECT_EQ(again->Boost.load(), 4);
  EXPECT_EQ(again->Volume.load(), 0.25f);
  u7->Volume = 0.125f;
  (*cfg)->UpdateConfig(*u7);
  (*cfg)->UpdateUser(*again);
  EXPECT_EQ(again->Volume.load(), 0.125f);
  const auto doc = (*cfg)->Snapshot();
  ASSERT_EQ(doc.Servers->size(), 2u);
  EXPECT_EQ((*doc.Servers)[0].Users.size(), 5u);  // two alices, zero, seen, user7
  EXPECT_EQ((*doc.Servers)[0].Users.back(), (eUser{"user7", 4, 0.125f}));
  EXPECT_EQ((*doc.Servers)[1].Users.size(), 1u);
  ASSERT_TRUE((*cfg)->SaveConfig());
  const size_t second = written.find("  - host: example.org\n    port: 1234\n");
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(ReadAll(fn), written.substr(0, second) +
                             "      - username: user7\n        boost: 4\n        volume: 0.125\n" +
                             written.substr(second));
}

// A server may send a name the file cannot hold as it is (not UTF-8, or a
// noncharacter in a name that must be quoted); the entry must still be found
// after a save and a load, not added again every session.
TEST(UpdateUser, NameTheFileCannotHoldKeepsOneEntryAcrossSaves) {
  struct Case {
    const char* what;
    std::string raw;
    std::string stored;
  };
  const Case cases[] = {
      {"invalid byte", "\xff\u0001b", "\uFFFD\u0001b"},
      {"noncharacter beside a control character", "0\x0e\uFFFE", "0\x0e\uFFFD"},
      {"noncharacters in a name read as a number", "1\uFDD0", "1\uFDD0"},
      {"last plane's noncharacter, quoted", "\u0007\U0010FFFF", "\u0007\uFFFD"},
      {"noncharacter in a plain name", "a\uFFFFb", "a\uFFFFb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const std::string fn = dir / "c.yaml";
    // Each session loads the file into a new object, as a restart would. The first adds the entry,
    // the second must find it by the raw name, and the third shows that the saved form no longer
    // changes.
    for (int session = 0; session < 3; ++session) {
      auto cfg = NewConfig(fn);
      ASSERT_TRUE(cfg) << cfg.error().Message();
      Connected conn("example.org:64738");
      auto u = conn.User(1, c.raw);
      (*cfg)->UpdateUser(*u);
      // A volume of 1 in a later session would mean that the look-up missed the stored name and
      // added a second entry; 0.25 is what the session before saved.
      EXPECT_EQ(u->Volume.load(), session == 0 ? 1.0f : 0.25f) << session;
      u->Volume = 0.25f;
      (*cfg)->UpdateConfig(*u);
      ASSERT_TRUE((*cfg)->SaveConfig());
    }
    auto back = DecodeConfig(ReadAll(fn));
    ASSERT_TRUE(back) << back.error().Message();
    ASSERT_EQ(back->Servers->size(), 1u);
    EXPECT_EQ((*back->Servers)[0].Users, (std::vector<eUser>{{c.stored, 1, 0.25f}}));
  }
}

TEST(UpdateConfig, StoresCurrentValuesWithoutSaving) {
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  auto cfg = NewConfig(fn);
  ASSERT_TRUE(cfg);
  Connected conn("[2001:db8::1]:64738");
  auto u = conn.User(1, "erin");
  u->Boost = 4;
  u->Volume = 1.75f;
  (*cfg)->UpdateConfig(*u);
  EXPECT_FALSE(testing::Exists(fn));
  const auto doc = (*cfg)->Snapshot();
  ASSERT_EQ(doc.Servers->size(), 1u);
  // The brackets belong to the address form only and are not part of the stored host.
  EXPECT_EQ((*doc.Servers)[0], (server{"2001:db8::1", 64738, {eUser{"erin", 4, 1.75f}}}));

  // A later change replaces the entry rather than adding one.
  u->Volume = 0.5f;
  (*cfg)->UpdateConfig(*u);
  EXPECT_EQ((*(*cfg)->Snapshot().Servers)[0].Users, (std::vector<eUser>{{"erin", 4, 0.5f}}));
}

TEST(UpdateUser, UserWithoutClientIsLeftAlone) {
  Config cfg("/nonexistent/never-saved.yaml");
  quorle::User lone(7);
  lone.Name = "ghost";
  lone.Boost = 6;
  lone.Volume = 0.5f;
  cfg.UpdateUser(lone);
  cfg.UpdateConfig(lone);
  EXPECT_EQ(lone.Boost.load(), 6);
  EXPECT_EQ(lone.Volume.load(), 0.5f);
  EXPECT_TRUE(cfg.Snapshot().Servers->empty());

  // A user whose client has gone behaves the same.
  auto u = Connected("example.org:64738").User(8, "gone");
  // The Connected temporary was destroyed at the end of the statement above, and its client with
  // it. The user does not keep the client alive, so GetClient finds none.
  cfg.UpdateConfig(*u);
  cfg.UpdateUser(*u);
  EXPECT_TRUE(cfg.Snapshot().Servers->empty());
}

// The read task adds users while the loop stores volumes and saves: every
// save is a whole document (run under TSan to see the locking).
TEST(ConfigThreads, ReadTaskAndLoopDoNotTearASave) {
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  auto made = NewConfig(fn);
  ASSERT_TRUE(made);
  Config& cfg = **made;
  Connected conn("example.org:64738");
  std::vector<quorle::UserPtr> users;
  for (uint32_t i = 0; i < 64; ++i) users.push_back(conn.User(i, "user" + std::to_string(i)));

  std::atomic<bool> stop{false};
  std::jthread readTask([&] {
    while (!stop.load()) {
      for (auto& u : users) cfg.UpdateUser(*u);
    }
  });
  for (int round = 0; round < 40; ++round) {
    auto& u = users[static_cast<size_t>(round) % users.size()];
    u->Volume = static_cast<float>(round);
    cfg.UpdateConfig(*u);
    cfg.SetMicVolume(static_cast<float>(round));
    ASSERT_TRUE(cfg.SaveConfig());
    auto doc = DecodeConfig(ReadAll(fn));
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(*doc->MicVolume, static_cast<float>(round));
  }
  stop = true;
  readTask.join();
  // The 40 users whose volume was stored have an entry; those only looked
  // up have none.
  const auto doc = cfg.Snapshot();
  ASSERT_EQ(doc.Servers->size(), 1u);
  EXPECT_EQ((*doc.Servers)[0].Users.size(), 40u);
}

// ---- path expansion ----

std::string PasswdHome() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvGuard() {
    // An empty optional means the variable was not set, which differs from set but empty, so it is
    // removed rather than set to "".
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ResolvePath, HomeComesFromTheUserDatabase) {
  const std::string home = PasswdHome();
  ASSERT_FALSE(home.empty());
  // A value that cannot be the real home directory, so a result taken from the environment would
  // show. "$HOME" in a path is held to the same rule below.
  EnvGuard env("HOME", "/not/the/home/from/env");
  auto h = homeDirectory();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(*h, home);
  auto p = resolvePath("~/x");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, home + "/x");
  p = resolvePath("$HOME/x");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, home + "/x");
}

TEST(ResolvePath, Forms) {
  int lookups = 0;
  auto home = [&]() -> quorle::Result<std::string> {
    ++lookups;
    return std::string("/h");
  };
  struct Case {
    const char* in;
    const char* want;
    bool looksUp;
  };
  // The search for "$HOME" is plain text and replaces five characters. In "/etc/$HOME/a/$HOME" it
  // matches at index 5, which puts "/h" after "/etc/" and gives the double slash; in "$HOMEDIR/x"
  // it matches inside the longer name and leaves "DIR". A tilde counts only as a leading "~/", so
  // "~" and "~name/x" pass through unchanged.
  const Case cases[] = {
      {"~/x", "/h/x", true},
      {"$HOME/x", "/h/x", true},
      {"~/.tolvan.yaml", "/h/.tolvan.yaml", true},
      {"/etc/$HOME/a/$HOME", "/etc//h/a/$HOME", true},  // only the first
      {"~/$HOME/x", "~//h/x", true},                    // "$HOME" wins over "~"
      {"~name/x", "~name/x", false},
      {"~", "~", false},
      {"a/~/x", "a/~/x", false},
      {"/abs/x.yaml", "/abs/x.yaml", false},
      {"rel.yaml", "rel.yaml", false},
      {"$HOMEDIR/x", "/hDIR/x", true},
  };
  for (const auto& c : cases) {
    lookups = 0;
    auto got = resolvePath(c.in, home);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    // A path with nothing to expand must not ask for the home directory at all, so that it still
    // works for a user who has none.
    EXPECT_EQ(lookups, c.looksUp ? 1 : 0) << c.in;
  }
}

TEST(ResolvePath, FailedLookupIsTheError) {
  auto fails = []() -> quorle::Result<std::string> {
    return quorle::Fail("config: user id 4242 is not known");
  };
  auto got = resolvePath("~/x", fails);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "config: user id 4242 is not known");
  // This succeeds with a lookup that fails because the lookup is never called.
  EXPECT_TRUE(resolvePath("/plain", fails));
}

}  // namespace
}  // namespace config

// The real program in tmux as a well-behaved citizen of its terminal and
// its server: signals end it as the quit key does, the quit key ends it at
// once during any dial, and the identity it makes is its own across starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "base/unique_fd.h"
#include "quorle/user.h"
#include "testing/murmur.h"
#include "testing/testca.h"
#include "tmux_program.h"

namespace {

using namespace std::chrono_literals;
using tolvantest::Count;
using tolvantest::Slurp;
using tolvantest::Tmux;

// Far below the dial's own limits (10 s to connect, 30 s to synchronise),
// with room for a sanitised build on a loaded machine.
constexpr auto kQuickly = 4s;

// A loopback port that accepts connections (the kernel does) and never
// says a word.
struct SilentServer {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  explicit SilentServer(int want = 0) {
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

class Citizen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = quorletest::TempDir::Make("tolvan-citizen");
    ASSERT_TRUE(d) << d.error().Message();
    dir_.emplace(std::move(*d));
    config_ = dir_->Path() + "/tolvan.yaml";
  }
  std::vector<std::string> Args(const std::string& server, const std::string& user) const {
    return {"-server", server, "-username", user, "-config", config_};
  }
  // The terminal as the shell gets it back: canonical mode with echo, and
  // not the alternate screen.
  static void ExpectRestored(const Tmux& t) {
    EXPECT_EQ(t.Display("#{alternate_on}"), "0") << "still on the alternate screen";
    const std::string tty = t.Display("#{pane_tty}");
    std::string out;
    FILE* p = ::popen(("stty -a -F " + tolvantest::ShellWord(tty)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << out;
    EXPECT_NE(out.find(" icanon"), std::string::npos) << out;
    EXPECT_EQ(out.find("-icanon"), std::string::npos) << out;
    EXPECT_NE(out.find(" echo "), std::string::npos) << out;
  }
  std::optional<quorletest::TempDir> dir_;
  std::string config_;
};

TEST_F(Citizen, SignalsEndTheProgramAsTheQuitKeyDoes) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Tmux t(dir_->Path());
    ASSERT_TRUE(t.Start(Args((*server)->Address(), "sig")));
    ASSERT_TRUE(t.WaitForText("] Connected to ")) << t.Screen() << t.Errors();
    const pid_t pid = t.ProgramPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, sig), 0);
    EXPECT_EQ(t.WaitStatus(), 0) << t.Screen();
    EXPECT_EQ(t.Errors(), "");
    ExpectRestored(t);
  }
}

TEST_F(Citizen, CtrlCSaysHowToQuit) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  Tmux t(dir_->Path());
  ASSERT_TRUE(t.Start(Args((*server)->Address(), "ctrlc")));
  ASSERT_TRUE(t.WaitForText("] Connected to ")) << t.Screen() << t.Errors();
  ASSERT_TRUE(t.Keys("C-c"));
  // The key as the file names it.
  EXPECT_TRUE(t.WaitForText("Press f10 to quit (or type /exit)")) << t.Screen();
  EXPECT_FALSE(t.WaitStatus(300ms)) << "Ctrl-C ended it";
  ASSERT_TRUE(t.Keys("F10"));
  EXPECT_EQ(t.WaitStatus(), 0);
}

TEST_F(Citizen, QuitKeyEndsAFirstDialToASilentServerAtOnce) {
  SilentServer silent;
  ASSERT_GT(silent.port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(silent.port);
  Tmux t(dir_->Path());
  ASSERT_TRUE(t.Start(Args(address, "first")));
  // Shown as the dial begins, while it waits for the TLS handshake.
  ASSERT_TRUE(t.WaitForText("Connecting to " + address + "...")) << t.Screen() << t.Errors();
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.Keys("F10"));
  EXPECT_EQ(t.WaitStatus(kQuickly), 0) << t.Screen();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, kQuickly);
  EXPECT_EQ(t.Errors(), "");
  ExpectRestored(t);
}

TEST_F(Citizen, QuitKeyEndsAHangingReconnectionAtOnce) {
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto& srv = **server;
  Tmux t(dir_->Path());
  ASSERT_TRUE(t.Start(Args(srv.Address(), "again")));
  ASSERT_TRUE(t.WaitForText("] Connected to ")) << t.Screen() << t.Errors();
  // The server goes; something that never answers takes its port, so the
  // reconnection hangs in its handshake.
  const int port = srv.Port();
  ASSERT_EQ(::kill(srv.Pid(), SIGKILL), 0);
  ASSERT_TRUE(t.WaitForText("Disconnected: connection error")) << t.Screen();
  SilentServer silent(port);
  ASSERT_EQ(silent.port, port);
  // Long enough for the first attempt (at once) to be inside its dial.
  std::this_thread::sleep_for(500ms);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.Keys("F10"));
  EXPECT_EQ(t.WaitStatus(kQuickly), 0) << t.Screen();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, kQuickly);
  EXPECT_EQ(t.Errors(), "");
}

TEST_F(Citizen, TheIdentityIsMadeOnceAndPresentedAtEveryStart) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto watcher = (*server)->Dial("watcher");
  ASSERT_TRUE(watcher) << watcher.error().Message();
  auto hashOf = [&](const std::string& name) {
    std::string hash;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (hash.empty() && std::chrono::steady_clock::now() < end) {
      (*watcher)->Do([&] {
        for (const auto& [s, u] : (*watcher)->Users)
          if (u->Name == name) hash = u->Hash;
      });
      if (hash.empty()) std::this_thread::sleep_for(20ms);
    }
    return hash;
  };
  const std::string identity = dir_->Path() + "/tolvan-identity.pem";
  std::vector<std::string> hashes;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Tmux t(dir_->Path());
    ASSERT_TRUE(t.Start(Args((*server)->Address(), "idy")));
    ASSERT_TRUE(t.WaitForText("] Connected to ")) << t.Screen() << t.Errors();
    hashes.push_back(hashOf("idy"));
    ASSERT_TRUE(t.Keys("F10"));
    EXPECT_EQ(t.WaitStatus(), 0);
    // Gone from the server before the next start looks for it.
    auto present = [&] {
      bool there = false;
      (*watcher)->Do([&] {
        for (const auto& [s, u] : (*watcher)->Users) there = there || u->Name == "idy";
      });
      return there;
    };
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (present() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].size(), 40u) << "no certificate was presented";
  EXPECT_EQ(hashes[0], hashes[1]);
  auto sha1 = quorletest::CertificateSHA1(Slurp(identity));
  ASSERT_TRUE(sha1) << sha1.error().Message();
  EXPECT_EQ(*sha1, hashes[0]);
  struct stat st {};
  ASSERT_EQ(::stat(identity.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Slurp(config_).find("identity: " + identity), std::string::npos) << Slurp(config_);
}

TEST_F(Citizen, ThePasswordFromTheEnvironmentReachesNoNotificationCommand) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  // The command writes the environment it was given, whole once written.
  const std::string env = dir_->Path() + "/notify.env";
  {
    FILE* f = std::fopen(config_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "notifycommand: \"env > %s.part; mv %s.part %s\"\n", env.c_str(), env.c_str(),
                 env.c_str());
    ASSERT_EQ(std::fclose(f), 0);
  }
  const std::string password = "pw-7Qx3-never-inherited";
  Tmux t(dir_->Path());
  ASSERT_TRUE(t.Start(Args((*server)->Address(), "envy"), {{"TOLVAN_PASSWORD", password}}));
  ASSERT_TRUE(t.WaitForText("] Connected to ")) << t.Screen() << t.Errors();
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (Slurp(env).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  const std::string seen = Slurp(env);
  ASSERT_NE(seen.find("HOME="), std::string::npos) << "no environment written: " << seen;
  EXPECT_EQ(seen.find("TOLVAN_PASSWORD"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(password), std::string::npos) << seen;
  ASSERT_TRUE(t.Keys("F10"));
  EXPECT_EQ(t.WaitStatus(), 0);
  EXPECT_EQ(t.Errors(), "");
}

}  // namespace

#include "testing/murmur.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/testing/files.h"

namespace quorletest {

using quorle::Error;
using quorle::Fail;
using quorle::Result;
using quorle::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMurmurd = "/usr/sbin/murmurd";
constexpr const char* kServerUser = "mumble-server";

// A loopback port that is free for both TCP and UDP right now (the server
// takes both). Another process may still grab it before the server does;
// the caller retries with a new one then.
Result<int> freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t < 0) return Fail(fmt::format("socket: {}", std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then writes the chosen number into a, so the UDP
    // bind below asks for the same one.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(t);
      continue;
    }
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // t is still bound here, which keeps the number reserved for TCP while UDP is tried.
    const bool udpFree = u >= 0 && ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (u >= 0) ::close(u);
    ::close(t);
    if (udpFree) return static_cast<int>(ntohs(a.sin_port));
  }
  return Fail(std::string("no free loopback port"));
}

// Without a listener a loopback connect is refused at once, so ready can poll with this before it
// pays for a handshake.
bool portAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Wraps v in double quotes and puts a backslash before each quote and backslash, so say "hi"
// becomes "say \"hi\"". Other characters are copied as they stand.
std::string iniQuote(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Two 32-bit draws, each padded to 8 hex digits, so there are 16 digits after the prefix.
std::string randomPassword() {
  std::random_device rd;
  return fmt::format("su-{:08x}{:08x}", rd(), rd());
}

// Starts argv with stdout and stderr appended to outFile. The child dies
// with the thread that started it, so a crashed test leaves no server behind.
Result<pid_t> spawn(const std::vector<std::string>& args, const std::string& outFile) {
  // Built before the fork, since allocating memory in the child would not be async-signal-safe.
  // The pointers refer to the strings in args, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_APPEND keeps the output of the earlier run in the same file. O_CLOEXEC closes this
  // descriptor at exec, but the dup2 copies on 1 and 2 do not inherit the flag and stay open.
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return Fail(fmt::format("open {}: {}", outFile, std::strerror(errno)));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(out);
    return Fail(fmt::format("fork: {}", std::strerror(err)));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // shows that, and the child ends itself.
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  // A pid says only that the fork worked. A failed exec shows later, as exit code 127 from
  // waitExit.
  return pid;
}

// Waits for pid to exit, at most limit; the exit status, or nullopt if it
// is still running.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // An error such as ECHILD ends the wait with -1, which WIFEXITED does not take for a normal
    // exit.
    if (r < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a limit of 0 still polls once; the loop in launch relies on that.
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status chownTree(const std::string& dir, uid_t uid, gid_t gid) {
  std::error_code ec;
  // The iterator below does not yield dir itself, so it is changed separately.
  if (::chown(dir.c_str(), uid, gid) != 0)
    return Fail(fmt::format("chown {}: {}", dir, std::strerror(errno)));
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (::chown(e.path().c_str(), uid, gid) != 0) {
      return Fail(fmt::format("chown {}: {}", e.path().string(), std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<MurmurServer>> MurmurServer::Start(MurmurOptions options) {
  auto dir = TempDir::Make("tolvan-murmur");
  if (!dir) return Fail(dir.error());
  std::unique_ptr<MurmurServer> s(new MurmurServer(std::move(*dir)));
  // Kept for Restart, which launches again with the same options.
  s->options_ = options;
  // A port picked as free may be taken before the server binds it.
  std::optional<Error> last;
  // No fixed port is passed, so each attempt picks a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = s->launch(options);
    if (r) return s;
    last = r.error();
    // launch can fail with the server still running, as when its 20 seconds run out, so the
    // process is ended before the next attempt.
    s->Stop();
  }
  return Fail(*last);
}

// The port stays the same, so Address() still holds, but launch makes an empty database and a new
// SuperUser password. Unlike Start, it tries once.
Status MurmurServer::Restart() {
  Stop();
  return launch(options_, port_);
}

Status MurmurServer::Restart(MurmurOptions options) {
  // Stored before the launch, so a later Restart() uses these options even if this one fails.
  options_ = std::move(options);
  return Restart();
}

Status MurmurServer::launch(const MurmurOptions& options, std::optional<int> fixedPort) {
  auto ca = TestCA::Get();
  if (!ca) return Fail(ca.error());
  caFile_ = (*ca)->CAFile();
  auto cert = (*ca)->ServerCert();
  if (!cert) return Fail(cert.error());
  if (fixedPort) {
    port_ = *fixedPort;
  } else {
    auto port = freePort();
    if (!port) return Fail(port.error());
    port_ = *port;
  }
  superUserPassword_ = randomPassword();

  const std::string d = Dir();
  // A fresh database for each attempt.
  std::error_code ec;
  std::filesystem::remove(d + "/murmur.sqlite", ec);

  std::vector<std::pair<std::string, std::string>> kv = {
      {"database", d + "/murmur.sqlite"},
      {"logfile", d + "/murmur.log"},
      {"pidfile", d + "/murmur.pid"},
      {"host", "127.0.0.1"},
      {"port", std::to_string(port_)},
      {"sslCert", cert->certFile},
      {"sslKey", cert->keyFile},
      {"welcometext", iniQuote(options.welcomeText)},
      {"bandwidth", std::to_string(options.bandwidth)},
      {"users", std::to_string(options.users)},
      {"serverpassword", options.serverPassword},
      // Tests connect and send far faster than people: no throttling, and
      // no automatic ban for many connections from one address.
      {"messagelimit", "100000"},
      {"messageburst", "100000"},
      {"autobanAttempts", "100000"},
      {"autobanTimeframe", "1"},
      {"autobanTime", "1"},
      // Skips the slow password-hash benchmark of a new database.
      {"kdfiterations", "1000"},
      {"bonjour", "false"},
      {"allowping", "true"},
      {"registerName", ""},
  };
  const passwd* pw = ::geteuid() == 0 ? ::getpwnam(kServerUser) : nullptr;
  if (pw != nullptr) kv.emplace_back("uname", kServerUser);
  for (const auto& e : options.ini) kv.push_back(e);

  std::string ini;
  for (const auto& [k, v] : kv) ini += k + "=" + v + "\n";
  const std::string iniFile = d + "/murmur.ini";
  if (auto r = WriteFile(iniFile, ini); !r) return r;
  ::chmod(d.c_str(), 0755);
  // Started as root the server drops to its own user, which must be able to
  // write its database and log here.
  if (pw != nullptr) {
    if (auto r = chownTree(d, pw->pw_uid, pw->pw_gid); !r) return r;
  }

  const std::string out = d + "/murmurd.out";
  auto supw = spawn({kMurmurd, "-ini", iniFile, "-supw", superUserPassword_}, out);
  if (!supw) return Fail(supw.error());
  auto st = waitExit(*supw, std::chrono::seconds(30));
  if (!st) {
    ::kill(*supw, SIGKILL);
    waitExit(*supw, std::chrono::seconds(5));
    return Fail(fmt::format("murmurd -supw did not finish; output:\n{}", basetest::ReadAll(out)));
  }
  if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
    return Fail(fmt::format("murmurd -supw failed (status {}); output:\n{}", *st, basetest::ReadAll(out)));
  }

  auto pid = spawn({kMurmurd, "-fg", "-ini", iniFile}, out);
  if (!pid) return Fail(pid.error());
  pid_ = *pid;
  // Ready once a TLS handshake completes: the port may accept before the
  // server answers handshakes. The handshake checks that the certificate is
  // this server's: the port was free when it was picked, and another test's
  // server may have taken it since, in which case this one never listens and
  // that one must not be taken for it (its certificate comes from another
  // process's CA: clients then failed with "unable to get local issuer
  // certificate"). A server left to make its own certificate cannot be told
  // apart this way.
  std::string certFile;
  for (const auto& [k, v] : kv)
    if (k == "sslCert") certFile = v;
  quorle::TLSConfig probe;
  if (certFile == cert->certFile) {
    probe.ServerName = "localhost";
  } else if (auto pin = certFile.empty() ? std::nullopt
                                         : quorle::ParseFingerprint(OpensslFingerprintSHA256(certFile))) {
    probe.PinnedSHA256 = *pin;
  } else {
    probe.InsecureSkipVerify = true;
  }
  auto ready = [&] {
    if (!portAccepts(port_)) return false;
    auto s = quorle::DialTLS(quorle::Dialer{std::chrono::seconds(2), std::nullopt},
                             fmt::format("127.0.0.1:{}", port_), probe);
    return s.has_value();
  };
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (auto exited = waitExit(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      return Fail(
          fmt::format("murmurd exited (status {}) before listening on {}; log:\n{}", *exited, port_, Log()));
    }
    if (Clock::now() >= end)
      return Fail(fmt::format("murmurd is not listening on {}; log:\n{}", port_, Log()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

MurmurServer::~MurmurServer() { Stop(); }

void MurmurServer::Stop() {
  // Makes a second call harmless and keeps 0 and -1 away from kill, where they address groups of
  // processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The server gets 5 seconds to end after SIGTERM before it is killed.
  if (!waitExit(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitExit(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

// One server for the whole process, started on the first call while later callers wait on mu. A
// failure is kept as well, so later calls return it instead of repeating the attempts. The server
// dies with the thread that started it, so make the first call from a thread that outlives its
// users.
Result<MurmurServer*> MurmurServer::Shared() {
  static std::mutex mu;
  static std::unique_ptr<MurmurServer> shared;
  static std::optional<Error> failed;
  std::lock_guard lk(mu);
  if (shared) return shared.get();
  if (failed) return Fail(*failed);
  auto s = Start();
  if (!s) {
    failed = s.error();
    return Fail(s.error());
  }
  shared = std::move(*s);
  return shared.get();
}

std::string MurmurServer::Address() const { return fmt::format("localhost:{}", port_); }

// The server's log file comes first, then what both runs wrote to stdout and stderr.
std::string MurmurServer::Log() const {
  return basetest::ReadAll(Dir() + "/murmur.log") + basetest::ReadAll(Dir() + "/murmurd.out");
}

DialResult MurmurServer::Dial(const std::string& user, DialOptions options) const {
  return quorletest::Dial(Address(), user, std::move(options));
}

DialResult MurmurServer::DialSuperUser(DialOptions options) const {
  // Replaces any password in options with the one from the latest launch.
  options.password = superUserPassword_;
  return Dial("SuperUser", std::move(options));
}

Result<CertKey> MurmurServer::MakeClientCertificate(const std::string& commonName) const {
  // Shared by all servers in the process and atomic, so concurrent calls get different names:
  // client-0, client-1 and so on.
  static std::atomic<int> n{0};
  return MakeSelfSigned(Dir(), fmt::format("client-{}", n.fetch_add(1)), commonName);
}

}  // namespace quorletest

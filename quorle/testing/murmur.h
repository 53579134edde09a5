#pragma once
// Debian's mumble-server (murmurd), started for the tests on a free loopback
// port with its database, log, pid file and ini in a folder of its own, and a
// certificate of the process's test CA.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorle/client.h"
#include "quorle/tls.h"
#include "testing/dial.h"
#include "testing/testca.h"

namespace quorletest {

struct MurmurOptions {
  // The ini's serverpassword; empty for none.
  std::string serverPassword;
  std::string welcomeText = "Welcome to the Tolvan test server";
  int bandwidth = 72000;
  int users = 200;
  // Further ini keys, written after (and so overriding) the defaults.
  std::vector<std::pair<std::string, std::string>> ini;
};

class MurmurServer {
 public:
  // Starts a server of its own (stopped by the destructor).
  static quorle::Result<std::unique_ptr<MurmurServer>> Start(MurmurOptions options = {});
  // The server shared by the tests of this process, started on first use
  // with the default options and stopped at exit. Call it from the test's
  // main thread (the server is tied to the thread that started it and is
  // killed if that thread ends).
  static quorle::Result<MurmurServer*> Shared();

  MurmurServer(const MurmurServer&) = delete;
  MurmurServer& operator=(const MurmurServer&) = delete;
  ~MurmurServer();

  int Port() const { return port_; }
  // "localhost:PORT", which the server certificate names.
  std::string Address() const;
  const std::string& CAFile() const { return caFile_; }
  const std::string& SuperUserPassword() const { return superUserPassword_; }
  const std::string& Dir() const { return dir_.Path(); }
  pid_t Pid() const { return pid_; }
  // The server's log, for failure messages.
  std::string Log() const;

  // Dials this server ("localhost:PORT", verified) as user.
  DialResult Dial(const std::string& user, DialOptions options = {}) const;
  // Dials as SuperUser with the known password.
  DialResult DialSuperUser(DialOptions options = {}) const;

  // A new self-signed client certificate and key (stem.pem holds both) in
  // this server's folder.
  quorle::Result<CertKey> MakeClientCertificate(const std::string& commonName) const;

  // Stops the server (SIGTERM, then SIGKILL after 5 s). Idempotent.
  void Stop();
  // Stops the server and starts it again on the same port, with the same
  // options and a fresh database (tests of reconnection). Call it from the
  // thread that started the server.
  quorle::Status Restart();
  // The same with other options from now on (another certificate, say).
  quorle::Status Restart(MurmurOptions options);

 private:
  explicit MurmurServer(TempDir dir) : dir_(std::move(dir)) {}
  quorle::Status launch(const MurmurOptions& options, std::optional<int> fixedPort = std::nullopt);

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string caFile_;
  std::string superUserPassword_;
  MurmurOptions options_;
};

}  // namespace quorletest

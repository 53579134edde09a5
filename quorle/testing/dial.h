#pragma once
// The one way the tests dial a quorle::Client: an address, a user name and
// the few settings a test changes. MurmurServer::Dial and AsyncDial are
// built on it. DialBare is the same dial without the library's session, for
// the tests that read the server's frames themselves.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "quorle/client.h"
#include "quorle/conn.h"
#include "quorle/tls.h"
#include "testing/events.h"

namespace quorletest {

struct DialOptions {
  std::string password;
  // Verification, the client certificate, the TLS name, pins.
  quorle::TLSConfig tls;
  quorle::Dialer dialer{std::chrono::seconds(10), std::nullopt};
  // Settings to dial with (listeners attached by the test); a fresh one if
  // empty. Username, Password and Address are overwritten.
  std::shared_ptr<quorle::Config> config;

  // Shorthands for the options the tests of the dial itself set.
  static DialOptions With(quorle::Dialer dialer, std::shared_ptr<quorle::Config> config = nullptr,
                          quorle::TLSConfig tls = {}) {
    DialOptions o;
    o.dialer = dialer;
    o.config = std::move(config);
    o.tls = std::move(tls);
    return o;
  }
  static DialOptions With(std::shared_ptr<quorle::Config> config) {
    DialOptions o;
    o.config = std::move(config);
    return o;
  }
};

using DialResult = quorle::Result<std::shared_ptr<quorle::Client>>;

// Dials address ("host:port") as user.
DialResult Dial(const std::string& address, const std::string& user, DialOptions options = {});

// Closes client (its tasks are joined) and drops the reference. Dropping the
// last reference while the read task is still delivering an event is what
// the application must be able to do too, but tests that are about
// something else end their sessions this way.
void Hangup(std::shared_ptr<quorle::Client>& client);

// A client with an event log of its own, attached before the dial (set the
// log's onConnect, or attach more listeners to config, before Dial); hung up
// when it goes.
struct Dialled {
  std::shared_ptr<quorle::Config> config = quorle::NewConfig();
  std::shared_ptr<EventLog> log = EventLog::AttachTo(*config);
  std::shared_ptr<quorle::Client> client;

  Dialled() = default;
  Dialled(const Dialled&) = delete;
  Dialled& operator=(const Dialled&) = delete;
  ~Dialled() { Hangup(client); }
  // Dials address as user with config (options.config is set to it).
  quorle::Status Dial(const std::string& address, const std::string& user, DialOptions options = {});
  quorle::Client& operator*() const { return *client; }
  quorle::Client* operator->() const { return client.get(); }
};

// A bare connection to address: TLS, then Version (as the library sends it)
// and Authenticate for user with Opus, and nothing more: no read task, no
// pings. The test reads and writes the frames itself.
quorle::Result<std::unique_ptr<quorle::Conn>> DialBare(const std::string& address, const std::string& user,
                                                       const std::string& password = "",
                                                       quorle::Dialer dialer = quorle::Dialer{
                                                           std::chrono::seconds(10), std::nullopt});

// The same dial on a thread of its own, so that the test can play the
// server meanwhile.
class AsyncDial {
 public:
  using Outcome = DialResult;
  AsyncDial(std::string address, std::string user, DialOptions options = {});
  ~AsyncDial();
  AsyncDial(const AsyncDial&) = delete;
  AsyncDial& operator=(const AsyncDial&) = delete;
  // The dial's outcome once it has returned, waiting at most limit;
  // nullopt while it is still running. The outcome (and so the client) is
  // handed over once; a second call gets an error.
  std::optional<Outcome> Wait(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> outcome_;
  bool taken_ = false;
  std::jthread thread_;
};

}  // namespace quorletest

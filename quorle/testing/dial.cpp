/*
 * Opens client sessions and bare connections for tests. Dial fills in a config and hands it to the
 * library; Dialled::Dial and the AsyncDial thread both go through it, while DialBare makes the TLS
 * connection itself and writes the two opening messages. AsyncDial passes its result from the
 * worker thread to Wait through outcome_ and taken_, both guarded by mu_.
 */
#include "testing/dial.h"

#include <cstdio>
#include <utility>

#include "Mumble.pb.h"
#include "quorle/version.h"

namespace quorletest {

DialResult Dial(const std::string& address, const std::string& user, DialOptions options) {
  // A config passed in is changed in place, so others who share it see the new name, password and
  // address.
  auto config = options.config ? options.config : quorle::NewConfig();
  config->Username = user;
  config->Password = options.password;
  config->Address = address;
  return quorle::DialWithDialer(options.dialer, config, options.tls);
}

void Hangup(std::shared_ptr<quorle::Client>& client) {
  if (!client) return;
  // Close joins the read task, so the last reference is dropped here and
  // the destructor runs on the test's thread.
  if (auto r = client->Close(); !r) std::fprintf(stderr, "Hangup: %s\n", r.error().Message().c_str());
  client.reset();
}

quorle::Status Dialled::Dial(const std::string& address, const std::string& user, DialOptions options) {
  // Replaces whatever config the caller put in options, because log is attached to this one.
  options.config = config;
  auto c = quorletest::Dial(address, user, std::move(options));
  if (!c) return quorle::Fail(c.error());
  client = std::move(*c);
  return {};
}

quorle::Result<std::unique_ptr<quorle::Conn>> DialBare(const std::string& address, const std::string& user,
                                                       const std::string& password, quorle::Dialer dialer) {
  auto stream = quorle::DialTLS(dialer, address, quorle::TLSConfig{});
  if (!stream) return quorle::Fail(stream.error());
  auto conn = std::make_unique<quorle::Conn>(std::move(*stream));
  MumbleProto::Version v;
  v.set_version(quorle::ClientVersion);
  v.set_release("quorle");
  v.set_os("linux");
  v.set_os_version("amd64");
  MumbleProto::Authenticate a;
  a.set_username(user);
  a.set_password(password);
  a.set_opus(true);
  if (auto r = conn->WriteProto(v); !r) return quorle::Fail(r.error());
  if (auto r = conn->WriteProto(a); !r) return quorle::Fail(r.error());
  return conn;
}

AsyncDial::AsyncDial(std::string address, std::string user, DialOptions options) {
  thread_ = std::jthread(
      [this, address = std::move(address), user = std::move(user), options = std::move(options)] {
        auto r = Dial(address, user, options);
        std::lock_guard lk(mu_);
        outcome_.emplace(std::move(r));
        cv_.notify_all();
      });
}

// The thread writes to members of this object, so the destructor waits for the dial to return. A
// Wait that timed out does not cancel the dial.
AsyncDial::~AsyncDial() {
  if (thread_.joinable()) thread_.join();
}

std::optional<AsyncDial::Outcome> AsyncDial::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // taken_ is part of the condition so that a second call gets its error at once, instead of
  // waiting out the limit for an outcome_ that was reset.
  if (!cv_.wait_for(lk, limit, [&] { return outcome_.has_value() || taken_; })) return std::nullopt;
  if (taken_) return Outcome(quorle::Fail(std::string("AsyncDial: the outcome was already taken")));
  taken_ = true;
  Outcome out = std::move(*outcome_);
  outcome_.reset();
  return out;
}

}  // namespace quorletest

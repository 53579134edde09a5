#include "testing/dial.h"

#include <utility>

namespace quorletest {

DialResult Dial(const std::string& address, const std::string& user, DialOptions options) {
  auto config = options.config ? options.config : quorle::NewConfig();
  config->Username = user;
  config->Password = options.password;
  config->Address = address;
  return quorle::DialWithDialer(options.dialer, config, options.tls);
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

AsyncDial::~AsyncDial() {
  if (thread_.joinable()) thread_.join();
}

std::optional<AsyncDial::Outcome> AsyncDial::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return outcome_.has_value() || taken_; })) return std::nullopt;
  if (taken_) return Outcome(quorle::Fail(std::string("AsyncDial: the outcome was already taken")));
  taken_ = true;
  Outcome out = std::move(*outcome_);
  outcome_.reset();
  return out;
}

}  // namespace quorletest

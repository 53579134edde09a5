#pragma once
// The companion: a user of the throwaway server that greets in chat (the
// channel when it joins, and each user who comes later),
// answers chat lines and plays back what it hears, so that a new user hears
// their own voice through the server. Built on the protocol library alone
// (no audio device).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "quorle/client.h"

namespace companion {

struct Options {
  std::string address;  // host:port
  std::string username = "Echo";
  quorle::TLSConfig tls;
  std::chrono::milliseconds dialTimeout{10000};
};

class Companion {
 public:
  // Dials and starts its part; the error is the dial's.
  static quorle::Result<std::unique_ptr<Companion>> Start(Options options);
  ~Companion();
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // Returns once the session has ended, or on a stop request.
  void Wait(const std::stop_token& stop);
  // Takes played back so far.
  int Played() const { return played_.load(); }

  struct Shared;  // what the read task and the player share

 private:
  Companion() = default;
  void player(const std::stop_token& stop);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<quorle::Config> config_;
  std::vector<std::shared_ptr<quorle::Detacher>> links_;
  quorle::ClientPtr client_;
  std::atomic<int> played_{0};
  std::jthread player_;  // last: stopped and joined before the rest goes
};

}  // namespace companion

#pragma once
// When to dial again: a pure decision on how the last connection ended, how
// long it lasted and how many attempts failed since one lasted. No clock of
// its own; the session gives the facts and waits the answer.

#include <chrono>

namespace tolvan {

enum class SessionEnd {
  Lost,    // the connection broke or the server went away
  Kicked,  // the server removed the own user
  Banned,  // removed with a ban
};

class ReconnectPolicy {
 public:
  using Duration = std::chrono::nanoseconds;
  // A session shorter than this counts as a failed attempt: a server that
  // synchronises and then fails at once is not redialled in a loop.
  static constexpr Duration kLasting = std::chrono::seconds(10);

  // longest: the longest pause (the configured reconnection interval).
  explicit ReconnectPolicy(Duration longest) : longest_(longest) {}

  // The session ended: the pause before the first new attempt. After one
  // that lasted, at once; a kick waits the longest pause; a ban too (and
  // every attempt after it).
  Duration AfterSession(SessionEnd end, Duration lasted);
  // A dial failed: the pause before the next one, growing 1, 2, 4, 8 s up
  // to the longest pause (the first pause after a quick failure is 1 s).
  Duration AfterFailedDial();
  // Failed attempts since the last session that lasted.
  int Failures() const { return failures_; }
  // The last session ended with a ban.
  bool Banned() const { return banned_; }

 private:
  Duration step() const;
  Duration longest_;
  int failures_ = 0;
  bool banned_ = false;
};

}  // namespace tolvan

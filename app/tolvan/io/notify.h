#pragma once
// Event notifications: each record (event, who, what) is substituted into
// the configured shell command line and run, one at a time, in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tolvan {

struct Notification {
  std::string Event;
  std::string Who;
  std::string What;
};

// The value as one word for a POSIX shell (config::ShellQuote).
std::string shellQuote(std::string_view value);
// The command line for one record: each placeholder of the configured
// command replaced by its value, quoted for where it stands
// (config::NotifyTemplate); empty for a command that cannot be scanned.
std::string notificationCommandLine(std::string_view command, const Notification& n);

// Runs the notification command for each record on a task of its own.
// Notify never waits for a command: records wait in a bounded queue.
class NotifyRunner {
 public:
  static constexpr size_t kQueueCapacity = 256;
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{10'000};

  // An empty command takes every record and runs nothing. A command still
  // running after timeLimit is ended with its whole process group.
  explicit NotifyRunner(std::string_view command, std::chrono::milliseconds timeLimit = kDefaultTimeLimit);
  ~NotifyRunner();  // stops the task (ending a running command) and joins it
  NotifyRunner(const NotifyRunner&) = delete;
  NotifyRunner& operator=(const NotifyRunner&) = delete;

  // Any thread; never blocks on a command. With kQueueCapacity records
  // waiting, the new one is dropped and counted.
  void Notify(Notification n);
  // Records dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvan

/*
 * Keeps the command string given at construction for the runner's lifetime, while Notify accepts a
 * notification without acting on it and the count from Dropped stays at zero.
 */
#include "tolvan/notify.h"

namespace tolvan {

std::string shellQuote(std::string_view value) { return std::string(value); }
std::string notificationCommandLine(std::string_view command, const Notification&) {
  return std::string(command);
}

struct NotifyRunner::Impl {
  std::string command;
};

NotifyRunner::NotifyRunner(std::string command) : impl_(std::make_unique<Impl>(Impl{std::move(command)})) {}
NotifyRunner::~NotifyRunner() = default;
void NotifyRunner::Notify(Notification) {}
uint64_t NotifyRunner::Dropped() const { return 0; }

}  // namespace tolvan

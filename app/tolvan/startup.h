#pragma once
// The program's entry: start-up in order, the loop, and the exit step.

#include <memory>
#include <string>

namespace tolvan {

class Tolvan;
struct Fifo;
class Profiler;

// The whole program; it ends in handle_error and never returns.
[[noreturn]] void Main(int argc, char** argv);

// The exit step: the record's session is already shut down (Run did it);
// the FIFO reader, the record (with its notifier) and the profiling
// listener are destroyed, then the message, made safe for a terminal, goes
// to standard error and the process ends with the status at once, without
// the library's exit drain. A terminal that could not be opened (its
// reason, empty when it opened) ends it with status 1 and that reason.
[[noreturn]] void handle_error(std::shared_ptr<Tolvan> app, Fifo fifo, std::unique_ptr<Profiler> profiler,
                               const std::string& terminalError);
[[noreturn]] void exitNow(int status, const std::string& message);

// Step 7: an address with no ":" anywhere gets the default port.
std::string completePort(const std::string& address);

}  // namespace tolvan

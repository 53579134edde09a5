#pragma once
// The command FIFO: a named pipe whose lines become command lines of the
// screen manager's loop.

#include <memory>
#include <string>
#include <string_view>

#include "quorle/error.h"
#include "uiterm/ui.h"

namespace tolvan {

// Reads lines from the pipe and hands them, trimmed, to the command queue.
// Stoppable: the destructor ends the task and joins it, also while a line
// waits for the loop to take it.
class FifoReader;

struct Fifo {
  // The loop's command queue; with no path, nothing is ever sent into it.
  std::unique_ptr<uiterm::CommandQueue> Commands;
  std::unique_ptr<FifoReader> Reader;  // none without a path; goes before Commands
  Fifo();
  Fifo(Fifo&&) noexcept;
  Fifo& operator=(Fifo&&) noexcept;
  ~Fifo();
  // Ends the reader and joins it, also while it waits for the loop to take
  // a line; the queue stays.
  void Stop();
};

// Creates the named pipe at path (an old named pipe there is replaced;
// anything else, a symbolic link included, is left alone and the creation
// fails with "file exists"), opens it for reading and writing and starts
// the reader. The pipe is locked while the reader has it: a pipe another
// instance reads is left alone ("<path>: " kFifoInUse). An empty path gives
// a queue and no reader. Errors name the path: "<path>: <the system's
// reason>" ("<path>: file exists"), or "open <path>: <reason>".
quorle::Result<Fifo> setup_fifo(const std::string& path);

inline constexpr const char* kFifoInUse = "another tolvan is reading commands from this pipe";

// The longest line taken from the pipe, in bytes without its line feed; a
// longer one is dropped whole.
inline constexpr size_t kFifoMaxLine = 4096;

}  // namespace tolvan

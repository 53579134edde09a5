#pragma once
// The command FIFO: a named pipe whose lines become command lines of the
// screen manager's loop.

#include <memory>
#include <string>

#include "quorle/error.h"
#include "uiterm/ui.h"

namespace tolvan {

// Reads lines from the pipe and hands them, trimmed, to the command queue.
// Stoppable: the destructor ends the task and joins it.
class FifoReader;

struct Fifo {
  // The loop's command queue; with no path, nothing is ever sent into it.
  std::unique_ptr<uiterm::CommandQueue> Commands;
  std::unique_ptr<FifoReader> Reader;  // none without a path
  Fifo();
  Fifo(Fifo&&) noexcept;
  Fifo& operator=(Fifo&&) noexcept;
  ~Fifo();
};

// Creates the named pipe at path (an old named pipe there is replaced;
// anything else is left alone and the creation fails), opens it for reading
// and writing and starts the reader. An empty path gives a queue and no
// reader.
quorle::Result<Fifo> setup_fifo(const std::string& path);

}  // namespace tolvan

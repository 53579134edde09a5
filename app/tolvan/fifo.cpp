/*
 * Any path yields a Fifo with a fresh queue and no reader; FifoReader is complete here for
 * unique_ptr's deleter.
 */
#include "tolvan/fifo.h"

namespace tolvan {

class FifoReader {};

Fifo::Fifo() = default;
Fifo::Fifo(Fifo&&) noexcept = default;
Fifo& Fifo::operator=(Fifo&&) noexcept = default;
Fifo::~Fifo() = default;

quorle::Result<Fifo> setup_fifo(const std::string&) {
  Fifo f;
  f.Commands = std::make_unique<uiterm::CommandQueue>();
  return f;
}

}  // namespace tolvan

#pragma once
// An in-memory connected pair of streams, for tests, benchmarks and fuzzing:
// what one end writes, the other reads. Closing either end ends both.

#include <memory>
#include <utility>

#include "quorle/conn.h"

namespace quorle {

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MemoryPipe();

// A read-only stream over fixed bytes; reads fail with end of stream after.
std::unique_ptr<Stream> BytesStream(std::vector<uint8_t> bytes);

}  // namespace quorle

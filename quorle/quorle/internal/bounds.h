#pragma once
// The walk that holds one message to kMaxListEntries list entries, before
// protobuf builds records of them.

#include <google/protobuf/descriptor.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quorle/bounds.h"
#include "quorle/error.h"

namespace quorle {

// The payload of a message of type d cut to kMaxListEntries list entries
// (each entry past it is left out and counted in dropped), or nullopt when
// it is within the bound as it is. Fails on bytes that are not a message.
Result<std::optional<std::string>> boundListEntries(const google::protobuf::Descriptor& d,
                                                    std::span<const uint8_t> payload,
                                                    std::atomic<uint64_t>& dropped);

}  // namespace quorle

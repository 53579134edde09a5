#pragma once
#include <memory>

#include "quorleutil/listener.h"

namespace quorleutil {

// Sets the client's AudioDataBytes from the server's bandwidth limit on
// connect. One shared value; attach it before the application's listener.
const std::shared_ptr<Listener>& AutoBitrate();

// The figure AutoBitrate writes, for a bit rate and a frame interval.
int64_t autoBitrateBytes(int64_t maximumBitrate, std::chrono::nanoseconds interval);

}  // namespace quorleutil

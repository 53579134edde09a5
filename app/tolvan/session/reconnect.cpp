#include "tolvan/session/reconnect.h"

#include <algorithm>

namespace tolvan {

ReconnectPolicy::Duration ReconnectPolicy::step() const {
  if (failures_ <= 0) return Duration::zero();
  // 1 s doubled per failure; the shift stops long before it could overflow.
  const Duration grown = std::chrono::seconds(1) * (int64_t{1} << std::min(failures_ - 1, 20));
  return std::min(grown, longest_);
}

ReconnectPolicy::Duration ReconnectPolicy::AfterSession(SessionEnd end, Duration lasted) {
  banned_ = end == SessionEnd::Banned;
  if (end != SessionEnd::Lost) {
    // Said once by the caller; the attempts after it go on slowly.
    failures_ = std::max(failures_, 1);
    return longest_;
  }
  if (lasted >= kLasting) {
    failures_ = 0;
    return Duration::zero();
  }
  ++failures_;
  return step();
}

ReconnectPolicy::Duration ReconnectPolicy::AfterFailedDial() {
  ++failures_;
  return banned_ ? longest_ : step();
}

}  // namespace tolvan

#include "quorleutil/autobitrate.h"

#include "quorle/client.h"

namespace quorleutil {

int64_t autoBitrateBytes(int64_t maximumBitrate, std::chrono::nanoseconds interval) {
  const int64_t framesPerSecond = std::chrono::nanoseconds(std::chrono::seconds(1)) / interval;
  return maximumBitrate / (8 * (framesPerSecond + 5)) - 42;
}

const std::shared_ptr<Listener>& AutoBitrate() {
  // A function-local static: made on first use, so there is no question of
  // initialisation order between translation units.
  static const std::shared_ptr<Listener> listener = [] {
    auto l = std::make_shared<Listener>();
    l->Connect = [](const quorle::ConnectEvent& e) {
      if (!e.MaximumBitrate || !e.Client) return;
      auto& cfg = *e.Client->Config;
      cfg.AudioDataBytes.store(autoBitrateBytes(*e.MaximumBitrate, cfg.AudioInterval));
    };
    return l;
  }();
  return listener;
}

}  // namespace quorleutil

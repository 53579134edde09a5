#pragma once
// Sample arithmetic of the capture and playback paths, free of devices.

#include <AL/al.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>

#include "quorle/audio.h"

namespace quorleopenal {

// Bytes of a playback task's scratch buffer: the longest frame a decoder may
// hand over, in 16-bit samples.
inline constexpr int maxBufferSize = 11520;
static_assert(maxBufferSize == quorle::AudioMaximumFrameSize * 2);

// One captured frame scaled by the microphone volume. The volume is read for
// every sample so that a change applies mid-frame; at exactly 1 the samples
// pass unchanged, otherwise the product is truncated toward zero.
inline quorle::AudioBuffer scaleCapture(std::span<const int16_t> raw, const std::atomic<float>& micVolume) {
  quorle::AudioBuffer out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const float v = micVolume.load(std::memory_order_relaxed);
    out[i] = v == 1.0f ? raw[i] : static_cast<int16_t>(static_cast<float>(raw[i]) * v);
  }
  return out;
}

// Decoded frames are interleaved stereo; only frames longer than one mono
// 10 ms frame with an even count can be split into left/right pairs.
inline ALenum playbackFormat(size_t count) {
  return count > static_cast<size_t>(quorle::AudioDefaultFrameSize) && count % 2 == 0 ? AL_FORMAT_STEREO16
                                                                                      : AL_FORMAT_MONO16;
}

// Copies samples into out (at least as long), multiplied by boost when it is
// 2 or more. Products beyond 16 bits saturate: keeping the low bits would
// turn every loud syllable into full-scale noise.
inline void boostSamples(std::span<const int16_t> in, uint16_t boost, std::span<int16_t> out) {
  if (boost < 2) {
    std::copy(in.begin(), in.end(), out.begin());
    return;
  }
  for (size_t i = 0; i < in.size(); ++i) {
    const int32_t v = static_cast<int32_t>(in[i]) * static_cast<int32_t>(boost);
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
  }
}

}  // namespace quorleopenal

#pragma once
// The one tone measure of the tests: the Goertzel filter's power at one
// frequency. Header-only, so that the codec test and the headless audio
// harness use it without linking the rest of the harness.

#include <cmath>
#include <numbers>
#include <span>

namespace quorletest {

// Power of the frequency hz in x (sampled at rate), divided by the number of
// samples: compare it between frequencies of one signal, or divide by the
// signal's energy per sample for the share that lies at hz.
template <class Sample>
double TonePower(std::span<const Sample> x, double hz, int rate) {
  if (x.empty()) return 0;
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (Sample v : x) {
    const double s = static_cast<double>(v) + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / static_cast<double>(x.size());
}

}  // namespace quorletest

#pragma once
// Test signals for the capture pipeline: real speech from espeak-ng, white
// noise, silence, and the level measures the tests compare. Mono 16-bit at
// 48 kHz throughout.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorleopenal::testing {

// The text spoken by espeak-ng, resampled by sox to 48 kHz; the test fails
// at once (abort with a message) when either cannot run. Cached per text
// within the process.
const std::vector<int16_t>& Speech(const std::string& text);

// Gaussian white noise at an RMS level (dBFS), the same for the same seed.
std::vector<int16_t> WhiteNoise(double seconds, double dbfs, unsigned seed = 1);
std::vector<int16_t> Silence(double seconds);

// Appends b to a.
void Append(std::vector<int16_t>& a, std::span<const int16_t> b);
// a + b sample by sample, saturating; the result is as long as the longer.
std::vector<int16_t> Mix(std::span<const int16_t> a, std::span<const int16_t> b);
// Scaled so that ActiveLevelDbfs gives dbfs.
std::vector<int16_t> AtActiveLevel(std::span<const int16_t> x, double dbfs);

// The RMS level (dBFS) of the 10 ms blocks louder than -50 dBFS: the level
// of speech without its pauses. -100 when no block is that loud.
double ActiveLevelDbfs(std::span<const int16_t> x);
// The level (dBFS) of each 10 ms block, -100 for silence.
std::vector<double> BlockLevels(std::span<const int16_t> x);

}  // namespace quorleopenal::testing

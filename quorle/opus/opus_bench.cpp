// Cost of the voice codec as the library sees it: one 10 ms mono frame
// encoded with the default 40-byte budget, one such packet decoded to stereo.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "opus/codec.h"

namespace {

using namespace quorle;

std::vector<AudioBuffer> speechLikeFrames(int count) {
  // A tone with a wandering pitch and some noise keeps the encoder busy the
  // way a voice does; silence would flatter it.
  std::mt19937 rng(1);
  std::normal_distribution<double> n(0, 1500);
  std::vector<AudioBuffer> frames;
  double phase = 0;
  for (int f = 0; f < count; ++f) {
    AudioBuffer b(AudioDefaultFrameSize);
    const double freq = 180 + 120 * std::sin(f * 0.05);
    for (auto& s : b) {
      phase += 2 * std::numbers::pi * freq / AudioSampleRate;
      const double v = 9000 * std::sin(phase) + 3000 * std::sin(3 * phase) + n(rng);
      s = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    frames.push_back(std::move(b));
  }
  return frames;
}

void BM_Encode10msMono(benchmark::State& state) {
  opus::Register();
  auto enc = getAudioCodec(audioCodecIDOpus)->NewEncoder();
  const auto frames = speechLikeFrames(500);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto out = enc->Encode(frames[i], AudioDefaultFrameSize, AudioDefaultDataBytes);
    bytes += out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
    i = (i + 1) % frames.size();
  }
  state.counters["bytes/frame"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Encode10msMono);

void BM_Decode10msToStereo(benchmark::State& state) {
  opus::Register();
  auto codec = getAudioCodec(audioCodecIDOpus);
  auto enc = codec->NewEncoder();
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& f : speechLikeFrames(500)) packets.push_back(*enc->Encode(f, AudioDefaultFrameSize, AudioDefaultDataBytes));
  auto dec = codec->NewDecoder();
  size_t i = 0;
  for (auto _ : state) {
    auto pcm = dec->Decode(packets[i], AudioMaximumFrameSize);
    benchmark::DoNotOptimize(pcm);
    i = (i + 1) % packets.size();
  }
}
BENCHMARK(BM_Decode10msToStereo);

}  // namespace

BENCHMARK_MAIN();

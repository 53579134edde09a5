/*
 * Builds mono test signals as vectors of 16-bit samples and measures their level over blocks of
 * kBlock samples. Speech is made by child processes that pass files through the temporary
 * directory, while noise, silence and mixes are computed in memory. AtActiveLevel takes the
 * present level from ActiveLevelDbfs and turns the difference into a single gain. The speech cache
 * is the only state kept between calls, and a mutex guards it.
 */
#include "quorleopenal/testing/signals.h"

#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>

namespace quorleopenal::testing {
namespace {

// 10 ms at 48 kHz; samples after the last whole block are not measured.
constexpr size_t kBlock = 480;

// Runs a program with its arguments (no shell) and waits for it; whether
// it exited with status 0.
bool run(std::vector<std::string> args) {
  // execvp wants a null-terminated array of mutable pointers; these point into args, which must
  // stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execvp(argv[0], argv.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the nonzero status makes run return false.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double blockLevel(std::span<const int16_t> b) {
  double e = 0;
  for (int16_t s : b) e += static_cast<double>(s) * s;
  // Mean power relative to full scale: samples all at 16384 give 0.25, about -6 dBFS. The max
  // keeps an empty block from dividing by zero.
  const double mean = e / static_cast<double>(std::max<size_t>(b.size(), 1)) / (32768.0 * 32768.0);
  return mean > 0 ? std::max(-100.0, 10 * std::log10(mean)) : -100.0;
}

}  // namespace

const std::vector<int16_t>& Speech(const std::string& text) {
  static std::mutex mu;
  static std::map<std::string, std::vector<int16_t>> cache;
  // Held during synthesis too, since the file names differ per process but not per thread.
  std::lock_guard lk(mu);
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  const auto dir = std::filesystem::temp_directory_path();
  const std::string wav = (dir / fmt::format("tolvan-speech-{}.wav", getpid())).string();
  const std::string path = (dir / fmt::format("tolvan-speech-{}.raw", getpid())).string();
  if (!run({"espeak-ng", "-w", wav, "--", text}) ||
      !run({"sox", "-q", wav, "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1", path})) {
    fmt::print(stderr, "test signals: cannot make speech of \"{}\" with espeak-ng and sox\n", text);
    std::abort();
  }
  std::filesystem::remove(wav);
  std::ifstream f(path, std::ios::binary);
  std::vector<int16_t> samples;
  int16_t s = 0;
  while (f.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s);
  std::filesystem::remove(path);
  if (samples.empty()) {
    fmt::print(stderr, "test signals: espeak-ng gave no speech for \"{}\"\n", text);
    std::abort();
  }
  // Map nodes never move, so references returned earlier stay valid as texts are added.
  return cache.emplace(text, std::move(samples)).first->second;
}

std::vector<int16_t> WhiteNoise(double seconds, double dbfs, unsigned seed) {
  std::mt19937 gen(seed);
  // The deviation is the RMS amplitude: -20 dBFS gives 3276.8.
  std::normal_distribution<double> normal(0, 32768.0 * std::pow(10.0, dbfs / 20));
  std::vector<int16_t> out(static_cast<size_t>(seconds * 48000));
  for (auto& s : out) s = static_cast<int16_t>(std::clamp(normal(gen), -32768.0, 32767.0));
  return out;
}

std::vector<int16_t> Silence(double seconds) {
  return std::vector<int16_t>(static_cast<size_t>(seconds * 48000));
}

void Append(std::vector<int16_t>& a, std::span<const int16_t> b) { a.insert(a.end(), b.begin(), b.end()); }

std::vector<int16_t> Mix(std::span<const int16_t> a, std::span<const int16_t> b) {
  std::vector<int16_t> out(std::max(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    const int32_t v = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    // The sum is held in 32 bits, so 30000 + 10000 becomes 32767 instead of wrapping.
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
  }
  return out;
}

std::vector<int16_t> AtActiveLevel(std::span<const int16_t> x, double dbfs) {
  const double gain = std::pow(10.0, (dbfs - ActiveLevelDbfs(x)) / 20);
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    out[i] = static_cast<int16_t>(std::clamp(std::lround(x[i] * gain), -32768L, 32767L));
  return out;
}

double ActiveLevelDbfs(std::span<const int16_t> x) {
  double e = 0;
  size_t n = 0;
  for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
    const auto b = x.subspan(at, kBlock);
    // Quiet blocks count in neither energy nor length: one block at -20 and one at -60 give -20,
    // not about -23.
    if (blockLevel(b) <= -50) continue;
    for (int16_t s : b) e += static_cast<double>(s) * s;
    n += kBlock;
  }
  if (n == 0) return -100;
  return 10 * std::log10(e / static_cast<double>(n) / (32768.0 * 32768.0));
}

std::vector<double> BlockLevels(std::span<const int16_t> x) {
  std::vector<double> out;
  for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) out.push_back(blockLevel(x.subspan(at, kBlock)));
  return out;
}

}  // namespace quorleopenal::testing

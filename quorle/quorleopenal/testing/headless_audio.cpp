#include "quorleopenal/testing/headless_audio.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/tone.h"

namespace quorleopenal::testing {
namespace {

// A test environment that cannot be made is no test at all.
[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "headless audio: {}\n", why);
  std::abort();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) die("cannot write " + path);
}

}  // namespace

HeadlessAudio& HeadlessAudio::Setup(const std::string& wavPath, bool drain, int periods) {
  static HeadlessAudio audio(wavPath, drain, periods);
  return audio;
}

HeadlessAudio::HeadlessAudio(const std::string& wavPath, bool drain, int periods) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvan-audio-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) die("cannot make " + tmpl);
  dir_ = tmpl;
  wav_ = wavPath.empty() ? dir_ + "/out.wav" : wavPath;
  capture_ = dir_ + "/capture.raw";
  device_ = wav_;
  std::filesystem::create_directories(dir_ + "/.config");
  if (drain) {
    device_ = dir_ + "/wave.fifo";
    if (mkfifo(device_.c_str(), 0600) != 0) die("cannot make " + device_);
    drain_ = std::jthread([this](std::stop_token st) {
      drainRoutine(st);
      drainEnded_ = true;
    });
  }

  // The wave writer is the only playback backend that loads from this list
  // (OpenAL Soft picks the first that works for each direction); ALSA then
  // serves capture. Fixed 16-bit stereo output keeps the WAV simple to read,
  // and short periods keep the writer close to the queued audio.
  writeFile(dir_ + "/alsoft.conf", fmt::format(R"([general]
drivers = wave,alsa
frequency = 48000
channels = stereo
sample-type = int16
period_size = 480
periods = {}
hrtf = false

[wave]
file = {}

[alsa]
capture = default
)",
                                               periods, device_));

  // The default capture device is the test microphone, which reads the raw
  // file; it is not paced, so any amount asked for is there at once.
  // Playback through ALSA is never used.
  writeFile(dir_ + "/.asoundrc", fmt::format(R"(pcm_type.tolvan_test_mic {{
  lib "{}"
}}
pcm.!default {{
  type asym
  playback.pcm "null"
  capture.pcm "tolvan_capture"
}}
pcm.tolvan_capture {{
  type tolvan_test_mic
  file "{}"
}}
)",
                                             TOLVAN_TEST_MIC_MODULE, capture_));
  SetCapture(Tone(1000, 5, 16000));

  setenv("HOME", dir_.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir_ + "/.config").c_str(), 1);
  setenv("ALSOFT_CONF", (dir_ + "/alsoft.conf").c_str(), 1);
  // The wave writer's and ALSA's complaints are of no use in test output.
  if (const char* l = std::getenv("ALSOFT_LOGLEVEL"); l == nullptr || *l == '\0')
    setenv("ALSOFT_LOGLEVEL", "0", 1);
}

// One device at a time: each opening of the FIFO starts the WAV afresh, as
// opening the file would.
void HeadlessAudio::drainRoutine(std::stop_token st) {
  std::vector<char> buf(1 << 16);
  while (!st.stop_requested()) {
    const int in = open(device_.c_str(), O_RDONLY | O_CLOEXEC);  // waits for a writer
    if (in < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (st.stop_requested()) {
      close(in);
      return;
    }
    {
      std::lock_guard lk(mu_);
      writing_ = true;
      times_.clear();
    }
    uint64_t total = 0;
    const int out = open(wav_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (!st.stop_requested()) {
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
      {
        std::lock_guard lk(mu_);
        if (record_) times_.push_back({total, std::chrono::steady_clock::now()});
      }
      for (ssize_t done = 0; out >= 0 && done < n;) {
        const ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += w;
      }
    }
    if (out >= 0) close(out);
    close(in);
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    cv_.notify_all();
  }
}

void HeadlessAudio::RecordTimes(bool on) {
  std::lock_guard lk(mu_);
  record_ = on;
}

std::vector<HeadlessAudio::Written> HeadlessAudio::Times() {
  std::lock_guard lk(mu_);
  return times_;
}

bool HeadlessAudio::WaitWav() {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(5), [&] { return !writing_; });
}

HeadlessAudio::~HeadlessAudio() {
  if (drain_.joinable()) {
    drain_.request_stop();
    // Wakes a drain waiting in open for a writer. One knock is not enough:
    // a drain that has not reached its open yet makes this open fail (no
    // reader) and would then wait there for ever.
    while (!drainEnded_) {
      const int fd = open(device_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain_.join();
  }
  if (std::getenv("TOLVAN_KEEP_AUDIO_DIR") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void HeadlessAudio::SetCapture(std::span<const int16_t> mono) const {
  std::ofstream f(capture_, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(mono.data()), static_cast<std::streamsize>(mono.size_bytes()));
}

std::vector<int16_t> Tone(double hz, double seconds, int16_t amplitude, int channels) {
  const auto frames = static_cast<size_t>(seconds * 48000);
  std::vector<int16_t> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000)));
    for (int c = 0; c < channels; ++c) out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
  }
  return out;
}

std::optional<Wav> ReadWav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  Wav w;
  int bits = 0;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
      w.channels = u16(body + 2);
      w.rate = static_cast<int>(u32(body + 4));
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // A writer that was not closed leaves the size unset: take the rest.
      size_t n = bytes.size() - body;
      if (size != 0 && size < n) n = size;
      w.samples.resize(n / 2);
      std::memcpy(w.samples.data(), bytes.data() + body, w.samples.size() * 2);
      break;
    }
    at = body + size + (size & 1);
  }
  if (bits != 16 || w.channels <= 0 || w.rate <= 0) return std::nullopt;
  return w;
}

double ToneShare(std::span<const float> block, double hz, int rate) {
  double energy = 0;
  for (float x : block) energy += static_cast<double>(x) * x;
  if (energy <= 0) return 0;
  // A pure tone at hz over the whole block has a power per sample of half its energy.
  return 2 * quorletest::TonePower(block, hz, rate) / energy;
}

ToneReport MeasureTone(const Wav& wav, double hz) {
  ToneReport r;
  const size_t block = static_cast<size_t>(wav.rate) / 100;
  const size_t frames = wav.samples.size() / static_cast<size_t>(wav.channels);
  std::vector<float> mono(block);
  const double blockSeconds = static_cast<double>(block) / wav.rate;
  for (size_t start = 0; start + block <= frames; start += block) {
    double energy = 0;
    for (size_t i = 0; i < block; ++i) {
      float sum = 0;
      for (int c = 0; c < wav.channels; ++c)
        sum += wav.samples[(start + i) * static_cast<size_t>(wav.channels) + static_cast<size_t>(c)];
      mono[i] = sum / static_cast<float>(wav.channels);
      energy += static_cast<double>(mono[i]) * mono[i];
    }
    // Below about -60 dB of full scale counts as silence.
    if (std::sqrt(energy / static_cast<double>(block)) < 32.0) continue;
    r.loudSeconds += blockSeconds;
    if (ToneShare(mono, hz, wav.rate) < 0.5) continue;
    const double t = static_cast<double>(start) / wav.rate;
    if (r.firstSecond < 0) r.firstSecond = t;
    r.lastSecond = t + blockSeconds;
    r.toneSeconds += blockSeconds;
  }
  return r;
}

}  // namespace quorleopenal::testing

#pragma once
// Real OpenAL Soft devices without a sound card, for tests and benchmarks.
//
// Playback goes to OpenAL Soft's wave writer, which plays in real time and
// writes a WAV file (through a FIFO that a thread of the harness copies into
// the file: the writer of OpenAL Soft 1.19 seeks back to its header when the
// device is paused and then carries on writing there, which would garble a
// plain file); capture comes from an ALSA plugin of the harness's own
// (testing/alsa_test_mic.cpp) reading a raw file (mono, 16-bit, 48 kHz). Everything lives in a
// private directory that becomes this process's HOME; the machine's own
// audio configuration is never read for defaults or changed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quorleopenal::testing {

class HeadlessAudio {
 public:
  // Sets the process up on the first call; later calls return the same
  // setup. Must run before the process's first OpenAL call, because OpenAL
  // Soft reads its configuration once. wavPath names the wave writer's file
  // (default: out.wav in the private directory).
  // With drain false the writer writes the file itself, and a paused device
  // garbles it: for benchmarks, which never read it and should not pay for
  // the copy. periods: of 480 frames each, as the device is configured.
  static HeadlessAudio& Setup(const std::string& wavPath = "", bool drain = true, int periods = 2);

  HeadlessAudio(const HeadlessAudio&) = delete;
  HeadlessAudio& operator=(const HeadlessAudio&) = delete;
  ~HeadlessAudio();

  const std::string& Dir() const { return dir_; }
  // Written by the playback device; complete once that device is closed and
  // WaitWav has returned true.
  const std::string& WavPath() const { return wav_; }
  // What the playback device opens: the FIFO, or the WAV itself.
  const std::string& DevicePath() const { return device_; }
  // Waits (at most 5 s) until everything a closed device wrote is in the
  // WAV; false if a device still writes.
  bool WaitWav();
  // Replaces what the next capture device to open will read.
  void SetCapture(std::span<const int16_t> mono) const;

  // When the bytes the playback device wrote left it: for each read of the
  // FIFO, the WAV's length after it and when it was read (the writer mixes
  // one period and writes it at once, so this is when that period left the
  // device). Kept only after RecordTimes(true), cleared by each new device.
  struct Written {
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };
  void RecordTimes(bool on);
  std::vector<Written> Times();

 private:
  HeadlessAudio(const std::string& wavPath, bool drain, int periods);
  void drainRoutine(std::stop_token st);
  std::string dir_;
  std::string wav_;
  std::string device_;
  std::string capture_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool record_ = false;
  std::vector<Written> times_;
  // Raised as the drain returns, so that the destructor knows when to stop
  // knocking on the FIFO.
  std::atomic<bool> drainEnded_{false};
  std::jthread drain_;
};

// A sine of hz at amplitude, mono or interleaved over channels.
std::vector<int16_t> Tone(double hz, double seconds, int16_t amplitude, int channels = 1);

struct Wav {
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;  // interleaved
};
// Reads a 16-bit PCM WAV; empty when the file is missing or malformed.
std::optional<Wav> ReadWav(const std::string& path);

// The share of a block's energy that lies at hz (Goertzel filter); near 1
// for a pure tone at hz whose period divides the block, near 0 elsewhere.
double ToneShare(std::span<const float> block, double hz, int rate);

struct ToneReport {
  double toneSeconds = 0;   // total length of the 10 ms blocks dominated by hz
  double firstSecond = -1;  // start of the first such block, -1 if none
  double lastSecond = -1;   // end of the last one
  double loudSeconds = 0;   // total length of blocks that are not silent
};
// Walks a WAV (channels mixed down) in 10 ms blocks.
ToneReport MeasureTone(const Wav& wav, double hz);

}  // namespace quorleopenal::testing

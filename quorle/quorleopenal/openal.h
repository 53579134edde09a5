#pragma once
// Move-only owners of the OpenAL handles the stream uses. Every failure of
// OpenAL becomes one of this package's error values in openal.cpp and
// nowhere else.

#include <AL/al.h>
#include <AL/alc.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorle/error.h"

namespace quorleopenal {

inline constexpr quorle::Sentinel ErrInputDevice{"quorleopenal: invalid input device or parameters"};
inline constexpr quorle::Sentinel ErrOutputDevice{"quorleopenal: invalid output device or parameters"};
inline constexpr quorle::Sentinel ErrMic{"quorleopenal: microphone disconnected or misconfigured"};
inline constexpr quorle::Sentinel ErrState{"quorleopenal: invalid state"};
// A playback task that cannot get its source or buffers (OpenAL Soft refuses
// sources beyond its limit) drains its queue without playing.
inline constexpr quorle::Sentinel ErrSource{"quorleopenal: cannot create a playback source"};
inline constexpr quorle::Sentinel ErrBuffers{"quorleopenal: cannot create playback buffers"};

// OpenAL Soft 1.19 takes the playback device's period only from its
// configuration (it ignores ALC_REFRESH) and reads that once, at its first
// use. Called before that, this adds a configuration of the process's own
// (an anonymous file named through ALSOFT_CONF) that runs the device at
// 48 kHz in periods of periodFrames frames, periods of them buffered.
// Nothing changes when ALSOFT_CONF already names a file (the user's or a
// test harness's choice stands) or periodFrames is not positive. True if it
// was set.
bool UseDevicePeriod(int periodFrames, int periods);

class PlaybackDevice {
 public:
  PlaybackDevice() = default;
  static quorle::Result<PlaybackDevice> Open(const std::string& name);
  PlaybackDevice(PlaybackDevice&& o) noexcept : dev_(std::exchange(o.dev_, nullptr)) {}
  PlaybackDevice& operator=(PlaybackDevice&& o) noexcept;
  PlaybackDevice(const PlaybackDevice&) = delete;
  PlaybackDevice& operator=(const PlaybackDevice&) = delete;
  ~PlaybackDevice() { reset(); }

  ALCdevice* get() const { return dev_; }
  explicit operator bool() const { return dev_ != nullptr; }
  // Stops and restarts the device's mixing (ALC_SOFT_pause_device), so a
  // device with nothing to play costs nothing. False where OpenAL does not
  // offer it; nothing changes then.
  bool Pause();
  bool Resume();
  // Periods per second and frames per second the device now runs at.
  int Refresh() const;
  int Frequency() const;
  void reset();

 private:
  explicit PlaybackDevice(ALCdevice* d) : dev_(d) {}
  ALCdevice* dev_ = nullptr;
};

class CaptureDevice {
 public:
  CaptureDevice() = default;
  // Mono 16-bit at 48 kHz with a device buffer of frameSize samples.
  static quorle::Result<CaptureDevice> Open(const std::string& name, int frameSize);
  CaptureDevice(CaptureDevice&& o) noexcept : dev_(std::exchange(o.dev_, nullptr)) {}
  CaptureDevice& operator=(CaptureDevice&& o) noexcept;
  CaptureDevice(const CaptureDevice&) = delete;
  CaptureDevice& operator=(const CaptureDevice&) = delete;
  ~CaptureDevice() { reset(); }

  explicit operator bool() const { return dev_ != nullptr; }
  void Start();
  void Stop();
  // Fills out with samples when the device holds that many; otherwise leaves
  // it untouched.
  void Samples(std::span<int16_t> out);
  void reset();

 private:
  explicit CaptureDevice(ALCdevice* d) : dev_(d) {}
  ALCdevice* dev_ = nullptr;
};

class Context {
 public:
  Context() = default;
  static quorle::Result<Context> Create(const PlaybackDevice& device);
  Context(Context&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
  Context& operator=(Context&& o) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { reset(); }

  ALCcontext* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }
  void MakeCurrent();
  void reset();

 private:
  explicit Context(ALCcontext* c) : ctx_(c) {}
  ALCcontext* ctx_ = nullptr;
};

// Binds a context to the calling thread for its lifetime, where OpenAL
// offers per-thread contexts; otherwise the process's current context serves.
class ThreadContext {
 public:
  explicit ThreadContext(ALCcontext* ctx);
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;
  ~ThreadContext();

 private:
  bool bound_ = false;
};

class Source {
 public:
  Source() = default;
  static quorle::Result<Source> Gen();
  Source(Source&& o) noexcept : name_(std::exchange(o.name_, 0)) {}
  Source& operator=(Source&& o) noexcept;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() { reset(); }

  ALuint name() const { return name_; }
  // Deleting a source lets go of the buffers still queued on it.
  void reset();

 private:
  explicit Source(ALuint n) : name_(n) {}
  ALuint name_ = 0;
};

class Buffers {
 public:
  Buffers() = default;
  static quorle::Result<Buffers> Gen(int count);
  Buffers(Buffers&& o) noexcept : names_(std::move(o.names_)) { o.names_.clear(); }
  Buffers& operator=(Buffers&& o) noexcept;
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers() { reset(); }

  // In the order OpenAL returned them.
  std::span<const ALuint> names() const { return names_; }
  // Every buffer must be off every source by now.
  void reset();

 private:
  std::vector<ALuint> names_;
};

}  // namespace quorleopenal

/*
 * Owns OpenAL devices, contexts, sources and buffers, and turns failed calls into the library's
 * own errors through one helper. UseDevicePeriod has to run before OpenAL first reads its
 * configuration. After that a playback device is opened, a context is created on it and made
 * current, for the process or for one thread, and only then can sources and buffers be generated.
 * Teardown runs the other way: sources before the buffers they hold, contexts before their device.
 * A null handle, a zero name or an empty list means the object owns nothing, and reset then does
 * nothing.
 */
#include "quorleopenal/openal.h"

#include <AL/alext.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "quorle/audio.h"

namespace quorleopenal {
namespace {

enum class Op { OpenCapture, OpenPlayback, CreateContext, GenSource, GenBuffers };

// The one place where OpenAL's failures become ours. OpenAL's own codes say
// little more than "invalid value", so the operation that failed decides the
// error; the pending code is read to clear it for the next caller.
std::unexpected<quorle::Error> fail(Op op, ALCdevice* device = nullptr) {
  switch (op) {
    case Op::OpenCapture:
      (void)alcGetError(nullptr);
      return quorle::Fail(ErrInputDevice);
    case Op::OpenPlayback:
      (void)alcGetError(nullptr);
      return quorle::Fail(ErrOutputDevice);
    // ALC keeps its error code per device, so this one is read from the device the context was
    // meant for; a failed open has no device and reads the null one.
    case Op::CreateContext:
      (void)alcGetError(device);
      return quorle::Fail(ErrOutputDevice);
    case Op::GenSource:
      (void)alGetError();
      return quorle::Fail(ErrSource);
    case Op::GenBuffers:
      (void)alGetError();
      return quorle::Fail(ErrBuffers);
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return quorle::Fail(ErrState);
}

using SetThreadContextFn = ALCboolean(ALC_APIENTRY*)(ALCcontext*);

// Looked up once, on first use, and kept for the process; null when the extension is absent.
SetThreadContextFn setThreadContextFn() {
  static const SetThreadContextFn fn = []() -> SetThreadContextFn {
    if (alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context") != ALC_TRUE) return nullptr;
    return reinterpret_cast<SetThreadContextFn>(alcGetProcAddress(nullptr, "alcSetThreadContext"));
  }();
  return fn;
}

}  // namespace

bool UseDevicePeriod(int periodFrames, int periods) {
  if (periodFrames <= 0 || periods <= 0) return false;
  // A configuration the user has already chosen wins, and false tells the caller that the period
  // was not applied.
  if (const char* c = std::getenv("ALSOFT_CONF"); c != nullptr && *c != '\0') return false;
  // Kept open for the process's life: OpenAL reads it by name when it starts.
  const int fd = memfd_create("tolvan-alsoft", 0);
  if (fd < 0) return false;
  // With 480 and 2 the text ends in "period_size = 480" and "periods = 2", so one period is 10 ms
  // at 48 kHz.
  const std::string conf = "[general]\nfrequency = " + std::to_string(quorle::AudioSampleRate) +
                           "\nperiod_size = " + std::to_string(periodFrames) +
                           "\nperiods = " + std::to_string(periods) + "\n";
  if (write(fd, conf.data(), conf.size()) != static_cast<ssize_t>(conf.size())) {
    close(fd);
    return false;
  }
  // Opening this path gives the reader its own file offset at the start, so the descriptor need
  // not be rewound after the write.
  return setenv("ALSOFT_CONF", ("/proc/self/fd/" + std::to_string(fd)).c_str(), 1) == 0;
}

quorle::Result<PlaybackDevice> PlaybackDevice::Open(const std::string& name) {
  ALCdevice* d = alcOpenDevice(name.c_str());
  if (d == nullptr) return fail(Op::OpenPlayback);
  return PlaybackDevice(d);
}

PlaybackDevice& PlaybackDevice::operator=(PlaybackDevice&& o) noexcept {
  if (this != &o) {
    // The device held so far is closed before the new one is taken; without the self check,
    // assigning an object to itself would close its own device.
    reset();
    dev_ = std::exchange(o.dev_, nullptr);
  }
  return *this;
}

namespace {
using DeviceFn = void(ALC_APIENTRY*)(ALCdevice*);
// Null without a device or the extension, which Pause and Resume report as false.
DeviceFn pauseFn(ALCdevice* d, const char* name) {
  if (d == nullptr || alcIsExtensionPresent(d, "ALC_SOFT_pause_device") != ALC_TRUE) return nullptr;
  return reinterpret_cast<DeviceFn>(alcGetProcAddress(d, name));
}
}  // namespace

bool PlaybackDevice::Pause() {
  auto fn = pauseFn(dev_, "alcDevicePauseSOFT");
  if (fn == nullptr) return false;
  fn(dev_);
  return true;
}

bool PlaybackDevice::Resume() {
  auto fn = pauseFn(dev_, "alcDeviceResumeSOFT");
  if (fn == nullptr) return false;
  fn(dev_);
  return true;
}

int PlaybackDevice::Refresh() const {
  // Stays 0 when there is no device to ask.
  ALCint v = 0;
  if (dev_ != nullptr) alcGetIntegerv(dev_, ALC_REFRESH, 1, &v);
  return v;
}

int PlaybackDevice::Frequency() const {
  ALCint v = 0;
  if (dev_ != nullptr) alcGetIntegerv(dev_, ALC_FREQUENCY, 1, &v);
  return v;
}

void PlaybackDevice::reset() {
  if (dev_ != nullptr) alcCloseDevice(std::exchange(dev_, nullptr));
}

quorle::Result<CaptureDevice> CaptureDevice::Open(const std::string& name, int frameSize) {
  // Refused before OpenAL sees it, as the size is passed on as the capture buffer's length in
  // samples.
  if (frameSize <= 0) return fail(Op::OpenCapture);
  ALCdevice* d = alcCaptureOpenDevice(name.c_str(), quorle::AudioSampleRate, AL_FORMAT_MONO16, frameSize);
  if (d == nullptr) return fail(Op::OpenCapture);
  return CaptureDevice(d);
}

CaptureDevice& CaptureDevice::operator=(CaptureDevice&& o) noexcept {
  if (this != &o) {
    reset();
    dev_ = std::exchange(o.dev_, nullptr);
  }
  return *this;
}

void CaptureDevice::Start() {
  if (dev_ != nullptr) alcCaptureStart(dev_);
}

void CaptureDevice::Stop() {
  if (dev_ != nullptr) alcCaptureStop(dev_);
}

void CaptureDevice::Samples(std::span<int16_t> out) {
  // OpenAL writes nothing when fewer samples are ready than asked for, and
  // only records an error that nobody reads; the caller's zeros then stand.
  if (dev_ != nullptr) alcCaptureSamples(dev_, out.data(), static_cast<ALCsizei>(out.size()));
}

void CaptureDevice::reset() {
  if (dev_ != nullptr) alcCaptureCloseDevice(std::exchange(dev_, nullptr));
}

quorle::Result<Context> Context::Create(const PlaybackDevice& device) {
  ALCcontext* c = alcCreateContext(device.get(), nullptr);
  if (c == nullptr) return fail(Op::CreateContext, device.get());
  return Context(c);
}

Context& Context::operator=(Context&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

void Context::MakeCurrent() {
  if (ctx_ != nullptr) alcMakeContextCurrent(ctx_);
}

void Context::reset() {
  if (ctx_ == nullptr) return;
  ALCcontext* c = std::exchange(ctx_, nullptr);
  // OpenAL does not destroy a context that is current, so it is unbound first; a different current
  // context is left alone.
  if (alcGetCurrentContext() == c) alcMakeContextCurrent(nullptr);
  alcDestroyContext(c);
}

// Binds the context to the calling thread only, so the object must be destroyed on that same
// thread.
ThreadContext::ThreadContext(ALCcontext* ctx) {
  if (auto fn = setThreadContextFn(); fn != nullptr && ctx != nullptr) bound_ = fn(ctx) == ALC_TRUE;
}

ThreadContext::~ThreadContext() {
  // bound_ is true only after a successful call through the function, so it cannot be null here.
  if (bound_) setThreadContextFn()(nullptr);
}

quorle::Result<Source> Source::Gen() {
  (void)alGetError();  // clears an earlier call's code, so the check below sees only ours
  ALuint n = 0;
  alGenSources(1, &n);
  // 0 stands for "no source" in this class, so a name of 0 counts as failure even without an error
  // code.
  if (alGetError() != AL_NO_ERROR || n == 0) return fail(Op::GenSource);
  return Source(n);
}

Source& Source::operator=(Source&& o) noexcept {
  if (this != &o) {
    reset();
    name_ = std::exchange(o.name_, 0);
  }
  return *this;
}

void Source::reset() {
  if (name_ == 0) return;
  ALuint n = std::exchange(name_, 0);
  // Stopping lets the buffers be detached, and detaching them lets Buffers delete them afterwards.
  // The context the source belongs to must be current.
  alSourceStop(n);
  alSourcei(n, AL_BUFFER, 0);
  alDeleteSources(1, &n);
}

quorle::Result<Buffers> Buffers::Gen(int count) {
  Buffers b;
  if (count <= 0) return b;
  (void)alGetError();  // clears an earlier call's code, so the check below sees only ours
  b.names_.assign(static_cast<size_t>(count), 0);
  alGenBuffers(count, b.names_.data());
  if (alGetError() != AL_NO_ERROR) {
    // No names were generated, so none may be left for reset to delete.
    b.names_.clear();
    return fail(Op::GenBuffers);
  }
  return b;
}

Buffers& Buffers::operator=(Buffers&& o) noexcept {
  if (this != &o) {
    reset();
    names_ = std::move(o.names_);
    // Emptied explicitly, so that two objects never delete the same names.
    o.names_.clear();
  }
  return *this;
}

void Buffers::reset() {
  if (names_.empty()) return;
  // OpenAL deletes none of the names if one is still attached to a source, so sources are reset
  // first.
  alDeleteBuffers(static_cast<ALsizei>(names_.size()), names_.data());
  names_.clear();
}

}  // namespace quorleopenal

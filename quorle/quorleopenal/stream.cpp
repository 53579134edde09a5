#include "quorleopenal/stream.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>

#include "quorle/client.h"
#include "quorle/config.h"
#include "quorle/user.h"

namespace quorleopenal {
namespace {

// The audio listener list holds this instead of the stream, so that the
// stream's life is up to its owner and not to the client's settings.
class weakListener : public quorle::AudioListener {
 public:
  explicit weakListener(std::weak_ptr<Stream> s) : stream_(std::move(s)) {}
  void OnAudioStream(const quorle::AudioStreamEvent& e) override {
    if (auto s = stream_.lock()) {
      s->OnAudioStream(e);
    } else {
      e.C->Close();
    }
  }

 private:
  std::weak_ptr<Stream> stream_;
};

}  // namespace

quorle::Result<std::shared_ptr<Stream>> Stream::New(quorle::ClientPtr client, const std::string& inputDevice,
                                                    const std::string& outputDevice, bool test) {
  int frameSize = quorle::AudioDefaultFrameSize;
  if (!test) {
    if (!client || !client->Config) return quorle::Fail(ErrState);
    frameSize = client->Config->AudioFrameSize();
  }
  auto capture = CaptureDevice::Open(inputDevice, frameSize);
  if (!capture) return quorle::Fail(capture.error());
  auto sink = PlaybackDevice::Open(outputDevice);
  if (!sink) return quorle::Fail(sink.error());  // the capture device closes with it
  if (test) return std::shared_ptr<Stream>();

  auto ctx = Context::Create(*sink);
  if (!ctx) return quorle::Fail(ctx.error());

  std::shared_ptr<Stream> s(new Stream());
  s->client_ = std::move(client);
  s->bufferCount_ = std::max(s->client_->Config->Buffers, 64);
  s->deviceSource_ = std::move(*capture);
  s->sourceFrameSize_ = frameSize;
  s->deviceSink_ = std::move(*sink);
  s->contextSink_ = std::move(*ctx);
  s->contextSink_.MakeCurrent();
  return s;
}

Stream::~Stream() { Destroy(); }

void Stream::AttachStream(const quorle::ClientPtr& client) {
  std::lock_guard lk(mu_);
  if (link_) link_->Detach();
  link_ = client->Config->AttachAudio(std::make_shared<weakListener>(weak_from_this()));
}

void Stream::reap(std::vector<Task>& tasks) {
  std::erase_if(tasks, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

size_t Stream::playbackTasks() {
  std::lock_guard lk(playMu_);
  reap(playback_);
  return playback_.size();
}

void Stream::Destroy() {
  std::lock_guard lk(mu_);
  if (link_) {
    link_->Detach();
    link_.reset();
  }

  bool haveDevice = false;
  {
    std::lock_guard c(captureMu_);
    haveDevice = static_cast<bool>(deviceSource_);
  }
  if (haveDevice) (void)stopSourceLocked();
  // No capture call may reach a closed device: wait for every capture task.
  if (capture_) {
    capture_->thread.request_stop();
    stoppedCaptures_.push_back(std::move(*capture_));
    capture_.reset();
  }
  stoppedCaptures_.clear();  // jthread joins
  {
    std::lock_guard c(captureMu_);
    deviceSource_.reset();
  }

  // Playback tasks free their sources and buffers on the context, so they
  // all end before it goes.
  std::vector<Task> tasks;
  {
    std::lock_guard p(playMu_);
    closed_ = true;
    tasks.swap(playback_);
  }
  for (auto& t : tasks) t.queue->Close();
  tasks.clear();

  contextSink_.reset();
  deviceSink_.reset();
}

quorle::Status Stream::StartSource(const std::string& inputDevice) {
  std::lock_guard lk(mu_);
  reap(stoppedCaptures_);
  if (capture_) return quorle::Fail(ErrState);
  {
    std::lock_guard c(captureMu_);
    if (!deviceSource_) return quorle::Fail(ErrMic);
    deviceSource_.Start();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  Task t;
  t.done = done;
  t.thread = std::jthread([this, inputDevice, done](std::stop_token st) {
    sourceRoutine(st, inputDevice);
    done->store(true);
  });
  capture_ = std::move(t);
  return {};
}

quorle::Status Stream::StopSource() {
  std::lock_guard lk(mu_);
  return stopSourceLocked();
}

quorle::Status Stream::stopSourceLocked() {
  {
    std::lock_guard c(captureMu_);
    if (!deviceSource_) return quorle::Fail(ErrMic);
  }
  // The task is told first: stopping a capture device can take a while
  // (OpenAL saves what the device still holds), and the transmission's last
  // frame should not wait for that. The task ends at its next wait; a new
  // transmission need not wait for it.
  const bool running = capture_.has_value();
  if (running) {
    capture_->thread.request_stop();
    stoppedCaptures_.push_back(std::move(*capture_));
    capture_.reset();
  }
  {
    std::lock_guard c(captureMu_);
    deviceSource_.Stop();
  }
  if (!running) return quorle::Fail(ErrState);
  return {};
}

void Stream::SetMicVolume(float change, bool relative) {
  float v = relative ? micVolume_.load() + change : change;
  if (v >= 1.0f) v = 1.0f;
  if (v <= 0.0f) v = 0.0f;
  micVolume_.store(v);
}

void Stream::sourceRoutine(std::stop_token st, std::string inputDevice) {
  const auto& cfg = *client_->Config;
  const int frameSize = cfg.AudioFrameSize();
  {
    std::lock_guard c(captureMu_);
    if (frameSize != sourceFrameSize_) {
      deviceSource_.reset();
      auto d = CaptureDevice::Open(inputDevice, frameSize);
      if (!d) return;  // no device any more: StartSource and StopSource report it
      deviceSource_ = std::move(*d);
      deviceSource_.Start();
      sourceFrameSize_ = frameSize;
    }
  }

  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(cfg.AudioInterval);
  auto next = Clock::now() + period;

  auto out = client_->AudioOutgoing();
  // A stop also ends a hand-over that the encoder task is slow to take, so
  // that stopping never waits on the connection.
  std::stop_callback closeOnStop(st, [out] { out->Close(); });

  std::vector<int16_t> raw(static_cast<size_t>(frameSize));
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  while (!st.stop_requested()) {
    {
      std::unique_lock wl(waitMu);
      waitCv.wait_until(wl, st, next, [] { return false; });
    }
    if (st.stop_requested()) break;
    const auto now = Clock::now();
    if (probe_.onCaptureTick) probe_.onCaptureTick(now);

    std::fill(raw.begin(), raw.end(), int16_t{0});
    {
      std::lock_guard c(captureMu_);
      deviceSource_.Samples(raw);
    }
    if (!out->Send(scaleCapture(raw, micVolume_))) break;

    // Like a ticker with room for one firing: when a send held us up past
    // several periods, one firing is due at once and the rest are dropped.
    next += period;
    const auto after = Clock::now();
    while (next + period <= after) next += period;
  }
  out->Close();
}

void Stream::OnAudioStream(const quorle::AudioStreamEvent& e) {
  std::lock_guard p(playMu_);
  reap(playback_);
  if (closed_ || !contextSink_ || !e.C || !e.User) {
    if (e.C) e.C->Close();
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  Task t;
  t.done = done;
  t.queue = e.C;
  t.thread = std::jthread([this, user = e.User, queue = e.C, done] {
    playbackRoutine(user, queue);
    done->store(true);
  });
  playback_.push_back(std::move(t));
}

void Stream::playbackRoutine(quorle::UserPtr user, std::shared_ptr<quorle::AudioPacketQueue> queue) {
  ThreadContext bind(contextSink_.get());
  // Declared before the source so that the source, which may still hold
  // some of them queued, is deleted first.
  auto buffers = Buffers::Gen(bufferCount_);
  auto source = buffers ? Source::Gen() : quorle::Result<Source>(quorle::Fail(ErrSource));
  if (!buffers || !source) {
    // Nothing to play on; keep taking packets so the read task never waits.
    while (queue->Recv()) {
    }
    return;
  }
  const ALuint src = source->name();
  {
    std::lock_guard g(sourcesMu_);
    sources_[user.get()] = src;
    user->AudioSource.store(src);
    alSourcef(src, AL_GAIN, user->Volume.load());
  }

  std::vector<ALuint> emptyBufs(buffers->names().begin(), buffers->names().end());
  std::vector<ALuint> unqueued(emptyBufs.size());
  std::array<int16_t, maxBufferSize / 2> raw{};

  auto reclaim = [&] {
    ALint processed = 0;
    alGetSourcei(src, AL_BUFFERS_PROCESSED, &processed);
    if (processed <= 0) return;
    const auto n = std::min<size_t>(static_cast<size_t>(processed), unqueued.size());
    alSourceUnqueueBuffers(src, static_cast<ALsizei>(n), unqueued.data());
    emptyBufs.insert(emptyBufs.end(), unqueued.begin(), unqueued.begin() + static_cast<ptrdiff_t>(n));
  };

  while (auto packet = queue->Recv()) {
    const auto& samples = (*packet)->AudioBuffer;
    const size_t count = samples.size();
    if (count > static_cast<size_t>(quorle::AudioMaximumFrameSize) || count == 0) continue;
    const uint16_t boost = user->Boost.load();
    const ALenum format = playbackFormat(count);
    boostSamples(samples, boost, raw);

    reclaim();
    if (emptyBufs.empty()) continue;  // all queued: drop rather than fall further behind
    const ALuint buf = emptyBufs.back();
    emptyBufs.pop_back();
    alBufferData(buf, format, raw.data(), static_cast<ALsizei>(count * sizeof(int16_t)),
                 quorle::AudioSampleRate);
    alSourceQueueBuffers(src, 1, &buf);
    if (probe_.onBufferQueued) probe_.onBufferQueued(Probe::Clock::now());

    ALint state = 0;
    alGetSourcei(src, AL_SOURCE_STATE, &state);
    if (state != AL_PLAYING) alSourcePlay(src);
  }

  // The queue ended: the user left, the session ended or the stream was
  // detached. Give everything back.
  {
    std::lock_guard g(sourcesMu_);
    if (probe_.onSourceEnd) probe_.onSourceEnd();
    if (auto it = sources_.find(user.get()); it != sources_.end() && it->second == src) sources_.erase(it);
    uint32_t mine = src;
    user->AudioSource.compare_exchange_strong(mine, 0);
    source->reset();
  }
  buffers->reset();
}

bool Stream::SetGain(const quorle::User& u, float gain) {
  // OpenAL refuses what is not finite and >= 0, keeping the old gain.
  if (!(gain >= 0.0f)) gain = 0.0f;  // NaN included
  gain = std::min(gain, std::numeric_limits<float>::max());
  std::lock_guard g(sourcesMu_);
  auto it = sources_.find(&u);
  if (it == sources_.end()) return false;
  // The calling thread's context may be none, or another stream's.
  ThreadContext bind(contextSink_.get());
  alSourcef(it->second, AL_GAIN, gain);
  return true;
}

std::optional<float> Stream::Gain(const quorle::User& u) {
  std::lock_guard g(sourcesMu_);
  auto it = sources_.find(&u);
  if (it == sources_.end()) return std::nullopt;
  ThreadContext bind(contextSink_.get());
  ALfloat gain = 0;
  alGetSourcef(it->second, AL_GAIN, &gain);
  return gain;
}

}  // namespace quorleopenal

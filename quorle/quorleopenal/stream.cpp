#include "quorleopenal/stream.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>

#include "quorle/client.h"
#include "quorle/config.h"
#include "quorle/jitter.h"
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

using Clock = std::chrono::steady_clock;

}  // namespace

// The player's lock and wake-ups. The packet queues hold it as their waker,
// so it outlives the stream when a queue does.
class playerWake final : public quorle::AudioQueueWaker {
 public:
  struct Incoming {
    quorle::UserPtr user;
    std::shared_ptr<quorle::AudioPacketQueue> queue;
  };

  // A queue turned non-empty or ended. Only a player waiting with nothing to
  // do is woken; a busy one takes it on its next period, so a stream of
  // packets costs no wake-up each.
  void Wake() override {
    std::lock_guard lk(mu);
    if (!idle) return;
    woken = true;
    cv.notify_one();
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::condition_variable settled;
  bool idle = false;
  bool woken = false;
  bool closed = false;
  std::vector<Incoming> incoming;
  size_t held = 0;               // speakers the player holds
  Stream::JitterFigures jitter;  // as of the last round
  uint64_t started = 0;
  uint64_t done = 0;
  uint64_t wanted = 0;
};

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
  s->wake_ = std::make_shared<playerWake>();
  s->player_ = std::jthread([raw = s.get()](std::stop_token st) { raw->playerRoutine(st); });
  return s;
}

Stream::~Stream() { Destroy(); }

void Stream::AttachStream(const quorle::ClientPtr& client) {
  std::lock_guard lk(mu_);
  if (link_) link_->Detach();
  link_ = client->Config->AttachAudio(std::make_shared<weakListener>(weak_from_this()));
}

void Stream::DetachStream() {
  std::lock_guard lk(mu_);
  if (!link_) return;
  link_->Detach();
  link_.reset();
}

void Stream::reap(std::vector<Task>& tasks) {
  std::erase_if(tasks, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

Stream::JitterFigures Stream::jitterFigures() {
  if (!wake_) return {};
  std::lock_guard lk(wake_->mu);
  return wake_->jitter;
}

size_t Stream::speakers() {
  if (!wake_) return 0;
  std::lock_guard lk(wake_->mu);
  return wake_->held + wake_->incoming.size();
}

void Stream::settle() {
  if (!wake_) return;
  std::unique_lock lk(wake_->mu);
  if (wake_->closed) return;
  const uint64_t want = wake_->started + 1;
  wake_->wanted = std::max(wake_->wanted, want);
  wake_->cv.notify_one();
  wake_->settled.wait(lk, [&] { return wake_->done >= want || wake_->closed; });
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

  // The player frees the sources and buffers on the context, so it ends
  // before the context goes. Queues it had not taken yet are ended here; it
  // ends its own.
  std::vector<playerWake::Incoming> untaken;
  if (wake_) {
    {
      std::lock_guard p(wake_->mu);
      wake_->closed = true;
      untaken.swap(wake_->incoming);
      wake_->settled.notify_all();
    }
    player_ = {};  // stop and join
  }
  for (auto& in : untaken) in.queue->Close();

  contextSink_.reset();
  deviceSink_.reset();
}

quorle::Status Stream::StartSource(const std::string& inputDevice, Transmit how) {
  std::lock_guard lk(mu_);
  reap(stoppedCaptures_);
  if (capture_) return quorle::Fail(ErrState);
  {
    std::lock_guard c(captureMu_);
    if (!deviceSource_) return quorle::Fail(ErrMic);
  }
  auto run = std::make_shared<CaptureRun>();
  run->how = how;
  {
    std::lock_guard p(pipelineMu_);
    run->observer = captureObserver_;
    if (sparePipeline_ && sparePipeline_->Settings() == captureSettings_)
      run->pipeline = std::move(sparePipeline_);
    sparePipeline_.reset();
    if (!run->pipeline) {
      auto made = CapturePipeline::New(captureSettings_);
      if (!made) return quorle::Fail(made.error());
      run->pipeline = std::move(*made);
    }
  }
  {
    std::lock_guard c(captureMu_);
    deviceSource_.Start();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  Task t;
  t.done = done;
  t.thread = std::jthread([this, inputDevice, done, run](std::stop_token st) {
    sourceRoutine(st, inputDevice, *run);
    {
      // Kept for the next capture, unless the settings changed meanwhile.
      std::lock_guard p(pipelineMu_);
      if (run->pipeline->Settings() == captureSettings_) sparePipeline_ = std::move(run->pipeline);
    }
    done->store(true);
  });
  capture_ = std::move(t);
  return {};
}

void Stream::SetCaptureSettings(const CaptureSettings& s) {
  std::lock_guard p(pipelineMu_);
  captureSettings_ = s;
  if (sparePipeline_ && !(sparePipeline_->Settings() == s)) sparePipeline_.reset();
}

void Stream::SetCaptureObserver(CaptureObserver o) {
  std::lock_guard p(pipelineMu_);
  captureObserver_ = std::move(o);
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

void Stream::sourceRoutine(std::stop_token st, const std::string& inputDevice, CaptureRun& run) {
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

  // The transmission in progress. A stop also ends a hand-over that the
  // encoder task is slow to take, so that stopping never waits on the
  // connection; under voice activation the queue changes with each
  // utterance, so the stop finds it under a lock.
  std::mutex outMu;
  std::shared_ptr<quorle::AudioOutgoingQueue> out;
  auto open = [&] {
    auto q = client_->AudioOutgoing();
    std::lock_guard o(outMu);
    out = q;
    if (st.stop_requested()) out->Close();
    return q;
  };
  auto close = [&] {
    std::lock_guard o(outMu);
    if (out) out->Close();
    out.reset();
  };
  std::stop_callback closeOnStop(st, [&] {
    std::lock_guard o(outMu);
    if (out) out->Close();
  });

  CapturePipeline& pipeline = *run.pipeline;
  const CaptureObserver& observer = run.observer;
  const bool onVoice = run.how == Transmit::OnVoice;
  std::shared_ptr<quorle::AudioOutgoingQueue> sending;
  if (!onVoice) sending = open();
  VoiceGate gate(HoldFrames(pipeline.Settings().hold, frameSize));
  const size_t preRollFrames = static_cast<size_t>(std::max(pipeline.Settings().preRollFrames, 0));
  std::deque<quorle::AudioBuffer> preRoll;
  // The level goes out about every 100 ms: the loudest block since.
  const int levelEvery = std::max(1, quorle::AudioSampleRate / 10 / frameSize);
  int levelFrames = 0;
  float loudest = kSilenceDbfs;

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
    quorle::AudioBuffer frame = scaleCapture(raw, micVolume_);
    const CapturePipeline::Result r = pipeline.Process(frame, gate.Sending());
    loudest = std::max(loudest, r.levelDbfs);
    if (++levelFrames >= levelEvery) {
      if (observer.onLevel) observer.onLevel(loudest);
      levelFrames = 0;
      loudest = kSilenceDbfs;
    }

    bool sent = true;
    if (!onVoice) {
      sent = sending->Send(std::move(frame));
    } else {
      switch (gate.Next(r.speech)) {
        case VoiceGate::Step::Keep:
          preRoll.push_back(std::move(frame));
          while (preRoll.size() > preRollFrames) preRoll.pop_front();
          break;
        case VoiceGate::Step::Start:
          sending = open();
          if (observer.onSending) observer.onSending(true);
          for (auto& f : preRoll) sent = sent && sending->Send(std::move(f));
          preRoll.clear();
          sent = sent && sending->Send(std::move(frame));
          break;
        case VoiceGate::Step::Send:
          sent = sending->Send(std::move(frame));
          break;
        case VoiceGate::Step::SendLast:
          sent = sending->Send(std::move(frame));
          close();
          sending.reset();
          if (observer.onSending) observer.onSending(false);
          break;
      }
    }
    if (!sent) break;

    // Like a ticker with room for one firing: when a send held us up past
    // several periods, one firing is due at once and the rest are dropped.
    next += period;
    const auto after = Clock::now();
    while (next + period <= after) next += period;
  }
  close();
  if (onVoice && sending && observer.onSending) observer.onSending(false);
}

void Stream::OnAudioStream(const quorle::AudioStreamEvent& e) {
  bool taken = false;
  if (wake_ && contextSink_ && e.C && e.User) {
    std::lock_guard lk(wake_->mu);
    if (!wake_->closed) {
      e.C->SetWaker(wake_);
      wake_->incoming.push_back(playerWake::Incoming{e.User, e.C});
      // A new speaker is worth a wake-up even for a busy player.
      wake_->woken = true;
      wake_->cv.notify_one();
      taken = true;
    }
  }
  // Closed outside the lock: closing calls the queue's waker.
  if (!taken && e.C) e.C->Close();
}

// One speaker on the player thread: the source and the pool of buffers that
// carry the speaker's frames, given back when the queue ends.
struct Stream::Speaker {
  quorle::UserPtr user;
  std::shared_ptr<quorle::AudioPacketQueue> queue;
  // Declared before the source so that the source, which may still hold
  // some of them queued, is deleted first.
  Buffers buffers;
  Source source;
  std::vector<ALuint> emptyBufs;
  std::vector<ALuint> unqueued;
  float gain = -1;
  // Frames queued on a source that is not playing, and since when: a source
  // starts with two frames in hand (or once the first has waited a period),
  // so that the next round comes before it runs dry.
  int waiting = 0;
  Clock::time_point waitingSince{};
  // When a packet of this speaker was last taken.
  Clock::time_point lastHeard{};
  // The speaker's packets in sequence order, decoded when their turn comes.
  quorle::JitterBuffer jitter;
  // Made for the codec of the speaker's packets; only the most recent
  // speakers keep one (kMaxDecoders).
  std::unique_ptr<quorle::AudioDecoder> decoder;
  std::shared_ptr<quorle::AudioCodec> codec;
  // The source was started in this transmission, so running dry is a gap.
  bool started = false;
  // The observer was told that this speaker's voice plays.
  bool voice = false;

  Speaker(quorle::UserPtr u, std::shared_ptr<quorle::AudioPacketQueue> q)
      : user(std::move(u)), queue(std::move(q)) {}

  // Makes the speaker's buffers and source. Without them the speaker's
  // packets are still taken (and dropped), so that its queue never fills up
  // behind a speaker who cannot play.
  bool acquire(int bufferCount) {
    auto b = Buffers::Gen(bufferCount);
    auto s = b ? Source::Gen() : quorle::Result<Source>(quorle::Fail(ErrSource));
    if (!b || !s) return false;
    buffers = std::move(*b);
    source = std::move(*s);
    emptyBufs.assign(buffers.names().begin(), buffers.names().end());
    unqueued.resize(emptyBufs.size());
    waiting = 0;
    user->AudioSource.store(source.name());
    return true;
  }

  // Neither playing nor holding a frame that waits to.
  bool quiet() const {
    if (source.name() == 0 || waiting > 0) return false;
    ALint state = 0;
    alGetSourcei(source.name(), AL_SOURCE_STATE, &state);
    return state != AL_PLAYING;
  }

  // Buffers the source has played go back to the pool. A source that ran
  // dry is rewound: OpenAL counts every buffer queued on a stopped source
  // as processed, so a frame queued to wait for the next would be taken
  // back unplayed.
  void reclaim() {
    ALint processed = 0, state = 0;
    alGetSourcei(source.name(), AL_SOURCE_STATE, &state);
    alGetSourcei(source.name(), AL_BUFFERS_PROCESSED, &processed);
    if (processed > 0) {
      const auto n = std::min<size_t>(static_cast<size_t>(processed), unqueued.size());
      alSourceUnqueueBuffers(source.name(), static_cast<ALsizei>(n), unqueued.data());
      emptyBufs.insert(emptyBufs.end(), unqueued.begin(), unqueued.begin() + static_cast<ptrdiff_t>(n));
    }
    if (state == AL_STOPPED) alSourceRewind(source.name());
  }

  void release() {
    uint32_t mine = source.name();
    if (mine != 0) user->AudioSource.compare_exchange_strong(mine, 0);
    source.reset();
    buffers.reset();
    emptyBufs.clear();
    waiting = 0;
  }
};

void Stream::playerRoutine(std::stop_token st) {
  ThreadContext bind(contextSink_.get());
  playerWake& w = *wake_;
  std::vector<Speaker> speakers;
  std::array<int16_t, maxBufferSize / 2> raw{};
  const auto period = std::chrono::duration_cast<Clock::duration>(quorle::AudioDefaultInterval);
  auto lastPlaying = Clock::now();
  auto nextRound = Clock::now();
  bool active = false;

  // Queues a frame on the speaker's source; false if it was dropped.
  auto queueFrame = [&](Speaker& s, std::span<const int16_t> samples) {
    const size_t count = samples.size();
    if (s.source.name() == 0) return false;
    if (count > static_cast<size_t>(quorle::AudioMaximumFrameSize) || count == 0) return false;
    s.reclaim();
    if (s.emptyBufs.empty()) return false;  // all queued: drop rather than fall further behind
    if (paused_.load()) {
      (void)deviceSink_.Resume();
      paused_.store(false);
    }
    boostSamples(samples, s.user->Boost.load(), raw);
    const ALuint buf = s.emptyBufs.back();
    s.emptyBufs.pop_back();
    alBufferData(buf, playbackFormat(count), raw.data(), static_cast<ALsizei>(count * sizeof(int16_t)),
                 quorle::AudioSampleRate);
    alSourceQueueBuffers(s.source.name(), 1, &buf);
    if (probe_.onBufferQueued) probe_.onBufferQueued(Probe::Clock::now());
    return true;
  };

  // Speakers, jitter buffers and decoders given back since the last trim.
  size_t freed = 0;
  // Decoders held by speakers, at most kMaxDecoders: a new one beyond that
  // comes from the speaker heard longest ago, whose buffer starts afresh.
  size_t decoders = 0;
  auto decoderFor = [&](Speaker& s,
                        const std::shared_ptr<quorle::AudioCodec>& codec) -> quorle::AudioDecoder* {
    if (s.decoder && s.codec == codec) return s.decoder.get();
    if (s.decoder) {
      s.decoder.reset();
      --decoders;
    }
    if (!codec) return nullptr;
    if (decoders >= kMaxDecoders) {
      // A quiet speaker's first, heard longest ago; one still speaking only
      // when nobody is quiet.
      Speaker* oldest = nullptr;
      auto better = [](const Speaker& o, const Speaker* than) {
        if (than == nullptr) return true;
        if (o.jitter.Active() != than->jitter.Active()) return !o.jitter.Active();
        return o.lastHeard < than->lastHeard;
      };
      for (Speaker& o : speakers) {
        if (&o != &s && o.decoder && better(o, oldest)) oldest = &o;
      }
      if (oldest != nullptr) {
        oldest->decoder.reset();
        oldest->jitter.Clear();
        --decoders;
      }
    }
    s.decoder = codec->NewDecoder();
    s.codec = s.decoder ? codec : nullptr;
    if (s.decoder) ++decoders;
    return s.decoder.get();
  };

  // Puts an arrived packet in the speaker's jitter buffer; the codec only
  // reads its length and whether it carries redundancy.
  auto take = [&](Speaker& s, quorle::AudioPacketQueue::Item packet, int64_t slot) {
    int frames = 1;
    bool redundancy = false;
    // A speaker without a source is drained unplayed: no decoder for them.
    if (!packet->Frame.empty() && s.source.name() != 0) {
      quorle::AudioDecoder* d = decoderFor(s, packet->Codec);
      if (d == nullptr) return;  // nothing can decode it
      const int samples = d->FrameSamples(packet->Frame);
      if (samples > 0) frames = std::max(1, samples / quorle::AudioDefaultFrameSize);
      redundancy = d->CarriesRedundancy(packet->Frame);
    }
    s.jitter.Put(std::move(packet), frames, redundancy, slot);
  };

  // The samples of one due frame: decoded, rebuilt from the next packet's
  // redundancy, or concealed. Empty when there is nothing to play.
  quorle::AudioBuffer pcm;
  pcm.reserve(static_cast<size_t>(quorle::AudioMaximumFrameSize) * quorle::AudioChannels);
  auto render = [&](Speaker& s, const quorle::JitterBuffer::Slot& due) -> std::span<const int16_t> {
    const int lost = quorle::AudioDefaultFrameSize * due.frames;
    quorle::AudioDecoder* d = s.decoder.get();
    switch (due.kind) {
      case quorle::JitterBuffer::Kind::Play:
        if (due.packet->Frame.empty()) return due.packet->AudioBuffer;
        if (d == nullptr || !d->DecodeInto(due.packet->Frame, quorle::AudioMaximumFrameSize, pcm)) return {};
        return pcm;
      case quorle::JitterBuffer::Kind::Redundant:
        if (d == nullptr || !d->DecodeRedundantInto(due.packet->Frame, lost, pcm)) return {};
        return pcm;
      case quorle::JitterBuffer::Kind::Conceal:
        if (d == nullptr) {
          pcm.assign(static_cast<size_t>(lost) * quorle::AudioChannels, 0);
        } else if (!d->DecodeLostInto(lost, pcm)) {
          return {};
        }
        return pcm;
    }
    return {};
  };

  // The counts of speakers who left, kept for jitterFigures.
  quorle::JitterCounts gone;
  double depthSum = 0;
  uint64_t depthRounds = 0;
  auto addCounts = [](quorle::JitterCounts& to, const quorle::JitterCounts& c) {
    to.Played += c.Played;
    to.Redundant += c.Redundant;
    to.Concealed += c.Concealed;
    to.Skipped += c.Skipped;
    to.Late += c.Late;
    to.Duplicates += c.Duplicates;
    to.Restarts += c.Restarts;
  };

  // Rounds are numbered by the clock, so that arrival times in the jitter
  // buffers keep counting while the player sleeps.
  const auto epoch = Clock::now();
  auto slotOf = [&](Clock::time_point t) { return static_cast<int64_t>((t - epoch) / period); };

  while (true) {
    std::vector<playerWake::Incoming> fresh;
    uint64_t round = 0;
    {
      std::unique_lock lk(w.mu);
      // While anything plays, one round per period takes what every queue
      // holds. With nothing playing, the player waits for a queue to turn
      // non-empty, and for pauseAfter before it pauses the device.
      bool ready = !active && std::any_of(speakers.begin(), speakers.end(), [](const Speaker& s) {
        return s.queue->Size() > 0 || s.queue->Closed();
      });
      // A voice told as playing is told as ended on time even while nothing
      // plays any more.
      std::optional<Clock::time_point> voiceEnds;
      for (const Speaker& s : speakers) {
        if (s.voice && (!voiceEnds || s.lastHeard + voiceHold < *voiceEnds))
          voiceEnds = s.lastHeard + voiceHold;
      }
      w.idle = !active;
      auto wakeUp = [&] { return w.woken || !w.incoming.empty() || w.wanted > w.started; };
      if (!ready) {
        if (active) {
          w.cv.wait_until(lk, st, nextRound, wakeUp);
        } else if (paused_.load() && !voiceEnds) {
          w.cv.wait(lk, st, wakeUp);
        } else {
          auto until = lastPlaying + pauseAfter;
          if (voiceEnds && (*voiceEnds < until || paused_.load())) until = *voiceEnds;
          w.cv.wait_until(lk, st, until, wakeUp);
        }
      }
      if (st.stop_requested()) break;
      w.idle = false;
      w.woken = false;
      fresh.swap(w.incoming);
      w.held += fresh.size();
      round = ++w.started;
    }
    const auto now = Clock::now();
    const int64_t slot = slotOf(now);
    // Keeps its phase, like a ticker; one that fell behind starts afresh.
    nextRound += period;
    if (nextRound <= now) nextRound = now + period;
    for (auto& in : fresh) {
      Speaker& s = speakers.emplace_back(std::move(in.user), std::move(in.queue));
      s.lastHeard = now;
      giveSource(s, speakers);
    }

    bool playing = false;
    bool tookAny = false;
    for (auto it = speakers.begin(); it != speakers.end();) {
      Speaker& s = *it;
      bool ended = false;
      bool tried = false;
      while (auto packet = s.queue->TryRecv(&ended)) {
        tookAny = true;
        s.lastHeard = now;
        if (!s.voice) tellVoice(s, true);
        // A speaker who found no source when they began speaking, or whose
        // source went to another while they were quiet, asks again once a
        // round.
        if (s.source.name() == 0 && !tried) {
          tried = true;
          giveSource(s, speakers);
        }
        take(s, std::move(*packet), slot);
      }
      // What is due plays now: decoded here, at play-out, and queued on the
      // source. A speaker without a source is drained all the same.
      if (s.jitter.Active()) {
        if (s.source.name() != 0) s.reclaim();
        // Ran dry mid-transmission: a gap is filled now rather than waited
        // for any longer.
        const bool starving = s.started && s.source.name() != 0 && s.emptyBufs.size() == s.unqueued.size();
        bool first = true;
        while (auto due = s.jitter.Next(slot, starving && first)) {
          first = false;
          if (s.source.name() == 0) continue;
          const auto samples = render(s, *due);
          if (samples.empty()) continue;
          if (queueFrame(s, samples)) {
            if (s.waiting++ == 0) s.waitingSince = now;
          }
        }
      }
      if (ended) {
        // The user left, the session ended or the stream was detached.
        if (s.decoder) --decoders;
        ++freed;
        addCounts(gone, s.jitter.Counts());
        if (s.voice) tellVoice(s, false);
        releaseSpeaker(s);
        it = speakers.erase(it);
        continue;
      }
      if (const ALuint src = s.source.name(); src != 0) {
        const float gain = s.user->Volume.load();
        if (gain != s.gain) {
          alSourcef(src, AL_GAIN, gain);
          s.gain = gain;
        }
        ALint state = 0;
        alGetSourcei(src, AL_SOURCE_STATE, &state);
        if (state != AL_PLAYING && s.waiting > 0 && (s.waiting >= 2 || now - s.waitingSince >= period / 2)) {
          alSourcePlay(src);
          state = AL_PLAYING;
        }
        if (state == AL_PLAYING) {
          s.waiting = 0;
          s.started = true;
        }
        if (!s.jitter.Active() && state != AL_PLAYING) s.started = false;
        playing = playing || state == AL_PLAYING || s.waiting > 0;
      }
      // A gap waited for needs the next rounds too.
      playing = playing || s.jitter.Held() > 0;
      // What a quiet speaker holds goes back: the jitter buffer's window
      // soon (copies of a finished transmission come within a few rounds),
      // the decoder once they have been quiet a while.
      if (!s.jitter.Active() && now - s.lastHeard >= voiceHold && s.jitter.Release()) ++freed;
      if (!s.jitter.Active() && s.decoder && now - s.lastHeard >= releaseAfter) {
        s.decoder.reset();
        s.codec.reset();
        --decoders;
        ++freed;
      }
      if (s.voice && now - s.lastHeard >= voiceHold) tellVoice(s, false);
      ++it;
    }
    if (playing || tookAny) lastPlaying = Clock::now();
    active = playing || tookAny;
    // Many speakers' state given back at once (a crowd left): the allocator
    // keeps freed memory for reuse unless told to return it to the system.
    if (freed >= kTrimAfter && !active) {
      if (speakers.empty()) speakers.shrink_to_fit();
      malloc_trim(0);
      freed = 0;
    }
    if (!active && !paused_.load() && Clock::now() - lastPlaying >= pauseAfter && deviceSink_.Pause()) {
      paused_.store(true);
    }
    Stream::JitterFigures figures{gone, 0, 0};
    for (const Speaker& s : speakers) {
      addCounts(figures.counts, s.jitter.Counts());
      figures.delay = std::max(figures.delay, s.jitter.Delay());
      if (s.jitter.Held() > 0) {
        depthSum += s.jitter.Depth();
        ++depthRounds;
      }
    }
    figures.depth = depthRounds == 0 ? 0 : depthSum / static_cast<double>(depthRounds);
    {
      std::lock_guard lk(w.mu);
      w.held = speakers.size();
      w.done = round;
      w.jitter = figures;
    }
    w.settled.notify_all();
  }

  // Stopped by Destroy: give everything back and end the queues.
  for (auto& s : speakers) {
    if (s.voice) tellVoice(s, false);
    releaseSpeaker(s);
  }
  std::vector<std::shared_ptr<quorle::AudioPacketQueue>> queues;
  queues.reserve(speakers.size());
  for (auto& s : speakers) queues.push_back(std::move(s.queue));
  speakers.clear();
  {
    std::lock_guard lk(w.mu);
    w.held = 0;
  }
  for (auto& q : queues) q->Close();
  if (paused_.load()) {
    (void)deviceSink_.Resume();
    paused_.store(false);
  }
}

bool Stream::giveSource(Speaker& s, std::vector<Speaker>& speakers) {
  if (s.source.name() == 0) {
    if (sourcesHeld_ >= kMaxSources || !s.acquire(bufferCount_)) {
      // OpenAL has no source left (a context makes a fixed number), or we
      // hold as many as we let ourselves. Everyone who ever spoke keeps
      // theirs until they leave, so on a big server the one heard longest
      // ago gives it up, provided it is quiet now.
      Speaker* oldest = nullptr;
      for (Speaker& o : speakers) {
        if (&o != &s && o.quiet() && (oldest == nullptr || o.lastHeard < oldest->lastHeard)) oldest = &o;
      }
      if (oldest == nullptr) return false;
      releaseSpeaker(*oldest);
      if (!s.acquire(bufferCount_)) return false;
    }
    ++sourcesHeld_;
  }
  // The first gain goes on with the source's entry: a SetGain that finds the
  // source is never undone by it.
  std::lock_guard g(sourcesMu_);
  s.gain = s.user->Volume.load();
  alSourcef(s.source.name(), AL_GAIN, s.gain);
  sources_[s.user.get()] = s.source.name();
  return true;
}

void Stream::SetVoiceObserver(VoiceObserver o) {
  voiceObserver_.store(o ? std::make_shared<const VoiceObserver>(std::move(o)) : nullptr);
}

void Stream::tellVoice(Speaker& s, bool playing) {
  s.voice = playing;
  if (auto o = voiceObserver_.load()) (*o)(s.user, playing);
}

void Stream::releaseSpeaker(Speaker& s) {
  std::lock_guard g(sourcesMu_);
  if (s.source.name() != 0) {
    --sourcesHeld_;
    if (probe_.onSourceEnd) probe_.onSourceEnd();
    auto it = sources_.find(s.user.get());
    if (it != sources_.end() && it->second == s.source.name()) sources_.erase(it);
  }
  s.release();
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

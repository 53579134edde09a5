#pragma once
// The audio device stream: captures the microphone while transmitting and
// plays every speaking user through an OpenAL source of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/locked.h"
#include "quorle/audio.h"
#include "quorle/error.h"
#include "quorle/fwd.h"
#include "quorle/jitter.h"
#include "quorle/listeners.h"
#include "quorleopenal/capture.h"
#include "quorleopenal/openal.h"
#include "quorleopenal/samples.h"

namespace quorleopenal {

// Points in the voice path that benchmarks and tests time or count. Set
// before the stream starts the task concerned; the tasks only read it.
struct Probe {
  using Clock = std::chrono::steady_clock;
  // Capture task: its timer fired (before the frame is read).
  std::function<void(Clock::time_point)> onCaptureTick;
  // Player thread: a packet's buffer was queued on its source.
  std::function<void(Clock::time_point)> onBufferQueued;
  // Player thread: a speaker's queue ended and their source is about to be
  // deleted, under the guard that SetGain and Gain wait for.
  std::function<void()> onSourceEnd = {};
};

// What the capture task sends of the frames it reads.
enum class Transmit {
  Always,   // every frame from start to stop: push-to-talk, continuous
  OnVoice,  // voice activation: speech, with its pre-roll and hold time
};

// What the capture task tells, on its own thread. Set before StartSource;
// each capture keeps the observer it started with.
struct CaptureObserver {
  // Voice activation: a transmission began (true) or ended (false). A
  // capture stopped while sending tells false as it ends.
  std::function<void(bool)> onSending;
  // The input level after the pipeline, the loudest 10 ms block of about
  // every 100 ms, in dBFS.
  std::function<void(float)> onLevel;
};

// The player thread's wake-ups, shared with the packet queues it serves.
class playerWake;

// Told when a user's voice begins and ends playing on a stream: on in the
// player's round that takes their first packet after a silence, off once
// Stream::voiceHold has passed since their last packet (or at once when their
// queue ends or the stream stops). Runs on the player thread, once per
// change and never once per packet; it must not block or call the stream.
using VoiceObserver = std::function<void(const quorle::UserPtr& user, bool playing)>;

class Stream : public quorle::AudioListener, public std::enable_shared_from_this<Stream> {
 public:
  // Opens both devices. With test set it only checks that they open, closes
  // them again and returns no stream; client may then be empty.
  static quorle::Result<std::shared_ptr<Stream>> New(quorle::ClientPtr client, const std::string& inputDevice,
                                                     const std::string& outputDevice, bool test);

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  // Joins the client's audio listener list. The list holds the stream only
  // weakly, so dropping the stream detaches it.
  void AttachStream(const quorle::ClientPtr& client);
  // Leaves the client's audio listener list until the next AttachStream:
  // every speaker's playback ends and nobody is heard meanwhile.
  void DetachStream();
  // Detaches, ends capture and every playback task, closes the devices.
  void Destroy();

  // Starts the capture task. With Transmit::Always it sends every frame as
  // one transmission until StopSource; with OnVoice it sends a transmission
  // for each utterance the pipeline detects. Fails with ErrPreprocessor
  // when the pipeline cannot be made.
  quorle::Status StartSource(const std::string& inputDevice, Transmit how = Transmit::Always);
  quorle::Status StopSource();
  // The pipeline's stages for the captures started after the call (one that
  // runs keeps its own). The pipeline, with what it has learnt of the noise
  // and the gain, is kept from one capture to the next while the settings
  // stay the same.
  void SetCaptureSettings(const CaptureSettings& s);
  void SetCaptureObserver(CaptureObserver o);

  float GetMicVolume() const { return micVolume_.load(); }
  void SetMicVolume(float change, bool relative);

  // A speaker's playback gain (AL_GAIN of their source on this stream), for
  // the program's volume changes: true if the user has a source here (they
  // have spoken since they came and have not left). A negative or NaN gain
  // is taken as 0, an infinite one as the largest float. The user's Boost
  // and Volume stay as they are; the player applies a later change of
  // Volume over it, and a source made later (the user came back) starts at
  // Volume. Any thread.
  bool SetGain(const quorle::User& u, float gain);
  // The gain of the user's source, or nullopt when they have none.
  std::optional<float> Gain(const quorle::User& u);

  // Replaces the voice observer (empty: none). Any thread; a change already
  // being told may still reach the previous one.
  void SetVoiceObserver(VoiceObserver o);

  // Runs on the read task: hands the event's queue to the player thread.
  void OnAudioStream(const quorle::AudioStreamEvent& e) override;

  // Tests and benchmarks only.
  void setProbe(Probe p) { probe_ = std::move(p); }
  // Speakers whose queue has not yet been seen to end (each holds a source
  // and buffers once the player has taken it).
  size_t speakers();
  // Returns once the player has run a whole round that began after the call
  // (so it has taken every packet sent before), or at once after Destroy.
  void settle();
  // The playback device is paused for want of anything to play.
  bool devicePaused() const { return paused_.load(); }
  // The jitter buffers' counts over every speaker since the stream began
  // (those who left included), the largest wait for a gap now, and the
  // frames held ahead on average over the rounds that held any; as of the
  // player's last round.
  struct JitterFigures {
    quorle::JitterCounts counts;
    int delay = 0;
    double depth = 0;
  };
  JitterFigures jitterFigures();
  // Frames of one period of the playback device, as OpenAL now runs it.
  int devicePeriod() const {
    const int refresh = deviceSink_.Refresh();
    return refresh > 0 ? deviceSink_.Frequency() / refresh : 0;
  }

  // How long nothing must play before the device is paused.
  static constexpr std::chrono::milliseconds pauseAfter{500};
  // Sources the player holds at once, one fewer than a context makes (256):
  // OpenAL Soft 1.19 plays them on an array of 256 voices (33 KB each) and,
  // once all 256 have been in use, doubles it on the next play and keeps it
  // until the context goes (17 MB that never came back after a crowd had
  // spoken). One more speaker takes the source of the quiet speaker heard
  // longest ago.
  static constexpr size_t kMaxSources = 255;
  // Decoders held at once, as many as there are sources (only a speaker
  // with a source plays); one more speaker takes the decoder of the quiet
  // speaker heard longest ago.
  static constexpr size_t kMaxDecoders = kMaxSources;
  // A speaker quiet this long gives back their decoder and jitter buffer.
  static constexpr std::chrono::seconds releaseAfter{2};
  // Speakers' state given back (speakers gone, buffers or decoders freed)
  // after which the player, once idle, returns free memory to the system.
  static constexpr size_t kTrimAfter = 256;
  // How long after a speaker's last packet their voice counts as ended.
  static constexpr std::chrono::milliseconds voiceHold{200};

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Speaker;

  Stream() = default;
  struct CaptureRun {
    Transmit how = Transmit::Always;
    std::unique_ptr<CapturePipeline> pipeline;
    CaptureObserver observer;
  };
  void sourceRoutine(std::stop_token st, const std::string& inputDevice, CaptureRun& run);
  void playerRoutine(std::stop_token st);
  quorle::Status stopSourceLocked();
  // Player thread: gives the speaker a source and buffers, taking them from
  // the quiet speaker heard longest ago when OpenAL has none left; false
  // when there is none to be had.
  bool giveSource(Speaker& s, std::vector<Speaker>& speakers);
  // Player thread: deletes a speaker's source and buffers under sourcesMu_.
  void releaseSpeaker(Speaker& s);
  // Player thread: tells the observer that the speaker's voice began or ended.
  void tellVoice(Speaker& s, bool playing);
  static void reap(std::vector<Task>& tasks);

  quorle::ClientPtr client_;
  int bufferCount_ = 64;
  Probe probe_;

  // Held by the caller of AttachStream, StartSource, StopSource and Destroy.
  std::mutex mu_;
  std::shared_ptr<quorle::Detacher> link_;
  std::optional<Task> capture_;
  std::vector<Task> stoppedCaptures_;

  // The capture device is used by the capture task and by Start/StopSource.
  std::mutex captureMu_;
  CaptureDevice deviceSource_;
  int sourceFrameSize_ = 0;

  std::atomic<float> micVolume_{1.0f};

  // The next capture's settings and observer, and the pipeline a capture
  // gave back when it ended: guarded, since a capture that was told to stop
  // gives it back on its own thread.
  std::mutex pipelineMu_;
  CaptureSettings captureSettings_;
  CaptureObserver captureObserver_;
  std::unique_ptr<CapturePipeline> sparePipeline_;

  PlaybackDevice deviceSink_;
  Context contextSink_;

  // Everything the player shares with the read task and the application
  // (new queues, rounds, the closed flag) is under its lock.
  std::shared_ptr<playerWake> wake_;
  std::atomic<bool> paused_{false};
  // Read by the player once per change it tells.
  base::Locked<std::shared_ptr<const VoiceObserver>> voiceObserver_;

  // The live sources of the player, by user. The player adds a source under
  // the lock and removes and deletes it under the lock, so a name found here
  // is never one that was deleted (or already made again for someone else).
  std::mutex sourcesMu_;
  std::unordered_map<const quorle::User*, ALuint> sources_;
  // The player's alone: sources its speakers hold, at most kMaxSources.
  size_t sourcesHeld_ = 0;

  std::jthread player_;
};

}  // namespace quorleopenal

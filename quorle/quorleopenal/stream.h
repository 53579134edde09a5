#pragma once
// The audio device stream: captures the microphone while transmitting and
// plays every speaking user through an OpenAL source of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quorle/audio.h"
#include "quorle/error.h"
#include "quorle/fwd.h"
#include "quorle/listeners.h"
#include "quorleopenal/openal.h"
#include "quorleopenal/samples.h"

namespace quorleopenal {

// Points in the voice path that benchmarks and tests time or count. Set
// before the stream starts the task concerned; the tasks only read it.
struct Probe {
  using Clock = std::chrono::steady_clock;
  // Capture task: its timer fired (before the frame is read).
  std::function<void(Clock::time_point)> onCaptureTick;
  // Playback task: a packet's buffer was queued on its source.
  std::function<void(Clock::time_point)> onBufferQueued;
  // Playback task: its queue ended and it is about to delete its source,
  // holding the guard that SetGain and Gain wait for.
  std::function<void()> onSourceEnd = {};
};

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
  // Detaches, ends capture and every playback task, closes the devices.
  void Destroy();

  quorle::Status StartSource(const std::string& inputDevice);
  quorle::Status StopSource();

  float GetMicVolume() const { return micVolume_.load(); }
  void SetMicVolume(float change, bool relative);

  // A speaker's playback gain (AL_GAIN of their source on this stream), for
  // the program's volume changes: true if the user has a source here (they
  // have spoken since they came and have not left). A negative or NaN gain
  // is taken as 0, an infinite one as the largest float. The user's Boost and Volume stay as they are; a
  // source made later (the user came back) starts at Volume again. Any thread.
  bool SetGain(const quorle::User& u, float gain);
  // The gain of the user's source, or nullopt when they have none.
  std::optional<float> Gain(const quorle::User& u);

  // Runs on the read task: starts the playback task of the event's queue.
  void OnAudioStream(const quorle::AudioStreamEvent& e) override;

  // Tests and benchmarks only.
  void setProbe(Probe p) { probe_ = std::move(p); }
  // Playback tasks that are running or have ended but were not yet joined.
  size_t playbackTasks();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<quorle::AudioPacketQueue> queue;  // playback tasks only
  };

  Stream() = default;
  void sourceRoutine(std::stop_token st, std::string inputDevice);
  void playbackRoutine(quorle::UserPtr user, std::shared_ptr<quorle::AudioPacketQueue> queue);
  quorle::Status stopSourceLocked();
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

  PlaybackDevice deviceSink_;
  Context contextSink_;

  std::mutex playMu_;
  bool closed_ = false;
  std::vector<Task> playback_;

  // The live sources of this stream's playback tasks, by user. A task adds
  // its source and sets its first gain under the lock, and removes and
  // deletes it under the lock, so a name found here is never one that was
  // deleted (or already made again for someone else). While an entry
  // exists its task runs, so the context is still there.
  std::mutex sourcesMu_;
  std::unordered_map<const quorle::User*, ALuint> sources_;
};

}  // namespace quorleopenal

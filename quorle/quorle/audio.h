#pragma once
// Voice: constants, PCM buffers, decoded packets, codecs and audio listeners.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "quorle/chan.h"
#include "quorle/error.h"
#include "quorle/fwd.h"

namespace quorle {

inline constexpr int AudioSampleRate = 48000;
inline constexpr std::chrono::milliseconds AudioDefaultInterval{10};
inline constexpr int AudioDefaultFrameSize = 480;
inline constexpr int AudioMaximumFrameSize = 5760;
inline constexpr int AudioDefaultDataBytes = 40;
inline constexpr int AudioMonoChannels = 1;
inline constexpr int AudioChannels = 2;
inline constexpr int audioCodecIDOpus = 4;

// Signed 16-bit PCM at 48 kHz; outgoing mono, incoming interleaved stereo.
using AudioBuffer = std::vector<int16_t>;

// One voice packet as it arrived. The read task checks and parses it and
// leaves the frame encoded: the consumer decodes it when it plays it (with
// a decoder of its own from Codec), so that reading the connection never
// waits for a codec. A consumer may instead hand samples already decoded in
// AudioBuffer with an empty Frame (other sources of sound, tests).
struct AudioPacket {
  ClientPtr Client;
  UserPtr Sender;
  std::shared_ptr<quorle::VoiceTarget> Target;
  // The codec the session negotiated when the packet came; null with PCM.
  std::shared_ptr<AudioCodec> Codec;
  // The encoded frame (Opus), as the sender wrote it.
  std::vector<uint8_t> Frame;
  quorle::AudioBuffer AudioBuffer;
  // The sender's sequence number; counts 10 ms frames and restarts at 0
  // with every transmission.
  int64_t Sequence = 0;
  // The last frame of a transmission.
  bool Terminator = false;
  bool HasPosition = false;
  float X = 0, Y = 0, Z = 0;
};

// Told when a packet queue turns non-empty or ends, so that one consumer can
// serve many queues from one thread. Called on the read task (or whoever
// closes the queue) with no lock of the queue held; must not wait.
class AudioQueueWaker {
 public:
  virtual ~AudioQueueWaker() = default;
  virtual void Wake() = 0;
};

// One user's packets for one audio listener, in arrival order. The library
// closes it when the user leaves, the session ends or the listener is
// detached, so that its consumer can release what it holds. It is buffered
// and bounded, so the read task never waits for its consumer: a full queue
// drops its oldest packet and counts it. After Close the packets still held
// can be taken; then the queue reports its end.
class AudioPacketQueue {
 public:
  using Item = std::shared_ptr<const AudioPacket>;
  // About a third of a second of 10 ms frames.
  static constexpr size_t DefaultCapacity = 32;

  explicit AudioPacketQueue(size_t capacity = DefaultCapacity);
  AudioPacketQueue(const AudioPacketQueue&) = delete;
  AudioPacketQueue& operator=(const AudioPacketQueue&) = delete;

  // Never waits. False on a closed queue (the packet is dropped then).
  bool Send(Item packet);
  // Waits for the next packet; nullopt once the queue is closed and empty.
  std::optional<Item> Recv();
  // As Recv, but gives up at the deadline (timedOut then says so).
  std::optional<Item> RecvUntil(std::chrono::steady_clock::time_point deadline, bool* timedOut = nullptr);
  // The next packet if one is there, without waiting. ended is set once the
  // queue is closed and empty.
  std::optional<Item> TryRecv(bool* ended = nullptr);

  void Close();
  bool Closed() const;
  // Packets dropped because the queue was full.
  uint64_t Dropped() const;
  size_t Size() const;
  // Replaces the waker; null for none.
  void SetWaker(std::shared_ptr<AudioQueueWaker> waker);

 private:
  std::optional<Item> takeLocked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // A ring of fixed size: no allocation per packet.
  std::vector<Item> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t dropped_ = 0;
  bool closed_ = false;
  std::shared_ptr<AudioQueueWaker> waker_;
};

struct AudioStreamEvent {
  ClientPtr Client;
  UserPtr User;
  std::shared_ptr<AudioPacketQueue> C;
};

class AudioListener {
 public:
  virtual ~AudioListener() = default;
  // Runs on the read task; must return without waiting for packets.
  virtual void OnAudioStream(const AudioStreamEvent& e) = 0;
};

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm, int frameSize,
                                              int maxDataBytes) = 0;
  virtual int ID() const = 0;
  virtual void Reset() = 0;
  // The share of packets the network is expected to lose, 0 to 100, so that
  // a codec that can send redundancy sizes it; ignored by one that cannot.
  virtual Status SetExpectedLoss(int percent) {
    (void)percent;
    return {};
  }
};

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // frameSize: the most samples per channel the result may hold.
  virtual Result<AudioBuffer> Decode(std::span<const uint8_t> data, int frameSize) = 0;
  // As Decode, into out (resized to what the frame holds), so that a caller
  // reusing out does not allocate. A codec that can size its output from the
  // frame should override it; this one allocates what Decode does.
  virtual Status DecodeInto(std::span<const uint8_t> data, int frameSize, AudioBuffer& out) {
    auto pcm = Decode(data, frameSize);
    if (!pcm) return Fail(pcm.error());
    out = std::move(*pcm);
    return {};
  }
  // Loss concealment: out becomes frameSize samples per channel standing in
  // for a frame that never came. This default is silence; a codec that can
  // extrapolate should override it.
  virtual Status DecodeLostInto(int frameSize, AudioBuffer& out) {
    out.assign(static_cast<size_t>(std::max(frameSize, 0)) * AudioChannels, 0);
    return {};
  }
  // The frame before data, of frameSize samples per channel, recovered from
  // the redundancy data carries (see CarriesRedundancy); by default as lost.
  virtual Status DecodeRedundantInto(std::span<const uint8_t> data, int frameSize, AudioBuffer& out) {
    (void)data;
    return DecodeLostInto(frameSize, out);
  }
  // Whether data carries a copy of the frame before it.
  virtual bool CarriesRedundancy(std::span<const uint8_t> data) const {
    (void)data;
    return false;
  }
  // Samples per channel data decodes to, without decoding it; -1 when that
  // is not known beforehand.
  virtual int FrameSamples(std::span<const uint8_t> data) const {
    (void)data;
    return -1;
  }
  virtual int ID() const = 0;
  virtual void Reset() = 0;
};

class AudioCodec {
 public:
  virtual ~AudioCodec() = default;
  virtual int ID() const = 0;
  virtual std::unique_ptr<AudioDecoder> NewDecoder() = 0;
  virtual std::unique_ptr<AudioEncoder> NewEncoder() = 0;
};

// Samples of one speaker's packets taken in the order given, for a consumer
// that wants them without a jitter buffer (a bot, a test): one decoder, made
// from the packets' codec on the first that needs it.
class FrameDecoder {
 public:
  // out becomes the packet's samples: its frame decoded, or the samples it
  // came with.
  Status Decode(const AudioPacket& packet, AudioBuffer& out);
  // As Decode, into a new buffer.
  Result<AudioBuffer> Decode(const AudioPacket& packet);

 private:
  std::shared_ptr<AudioCodec> codec_;
  std::unique_ptr<AudioDecoder> decoder_;
};

// The sequence number of the frame after one numbered s; numbers wrap
// before 2^31 so they always fit the 5-byte varint form.
constexpr int64_t nextAudioSequence(int64_t s) { return (s + 1) % 0x7FFFFFFF; }

// The voice packet header has 5 bits for the target; a larger ID would spill
// into the codec bits, so such a frame is not sent at all.
inline constexpr Sentinel ErrVoiceTargetRange{"quorle: voice target out of range"};

// Codec registry, slots 0 to 7.
void RegisterAudioCodec(int id, std::shared_ptr<AudioCodec> codec);
std::shared_ptr<AudioCodec> getAudioCodec(int id);

}  // namespace quorle

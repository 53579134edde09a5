#pragma once
// Voice: constants, PCM buffers, decoded packets, codecs and audio listeners.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct AudioPacket {
  ClientPtr Client;
  UserPtr Sender;
  std::shared_ptr<quorle::VoiceTarget> Target;
  quorle::AudioBuffer AudioBuffer;
  bool HasPosition = false;
  float X = 0, Y = 0, Z = 0;
};

// One user's packets for one audio listener. The library closes it when the
// user leaves, the session ends or the listener is detached, so that its
// consumer can release what it holds.
using AudioPacketQueue = Chan<std::shared_ptr<const AudioPacket>>;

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
};

class AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
  // frameSize: the most samples per channel the result may hold.
  virtual Result<AudioBuffer> Decode(std::span<const uint8_t> data, int frameSize) = 0;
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

// The sequence number of the frame after one numbered s; numbers wrap
// before 2^31 so they always fit the 5-byte varint form.
constexpr int64_t nextAudioSequence(int64_t s) { return (s + 1) % 0x7FFFFFFF; }

// The voice packet header has 5 bits for the target; a larger ID would spill
// into the codec bits, so such a frame is not sent at all.
inline constexpr Sentinel ErrVoiceTargetRange{"quorle: voice target out of range"};

// Encodes one outgoing frame with the client's encoder and sends it; nothing
// is sent (and success returned) while no codec is negotiated. With final the
// encoder is reset afterwards, whatever happened. Encoder task only.
Status writeAudio(const AudioBuffer& frame, Client& client, int64_t seq, bool final);

// Codec registry, slots 0 to 7.
void RegisterAudioCodec(int id, std::shared_ptr<AudioCodec> codec);
std::shared_ptr<AudioCodec> getAudioCodec(int id);

}  // namespace quorle

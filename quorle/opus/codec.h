#pragma once
// The Opus codec behind the library's codec interface: mono 48 kHz encoding
// for outgoing voice, stereo 48 kHz decoding of whatever the sender encoded.

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "quorle/audio.h"
#include "quorle/error.h"

struct OpusEncoder;
struct OpusDecoder;

namespace quorle::opus {

inline constexpr int ID = 4;
inline constexpr int VoiceChannels = 1;
static_assert(ID == audioCodecIDOpus);

// The text of a libopus error code, as one of our errors ("opus: ...").
Error opusError(int code);

// Whether an Opus packet carries in-band redundancy (a low-bitrate copy of
// the frame before it), read from its first frame's flags without decoding.
bool HasRedundancy(std::span<const uint8_t> packet);

class Encoder final : public AudioEncoder {
 public:
  // Empty (Valid() false) only if libopus cannot make a state.
  Encoder();
  Encoder(Encoder&&) noexcept = default;
  Encoder& operator=(Encoder&&) noexcept = default;

  bool Valid() const { return state_ != nullptr; }

  // frameSize is not used: the sample count comes from pcm.
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm, int frameSize, int maxDataBytes) override;
  int ID() const override { return opus::ID; }
  void Reset() override;
  // In-band redundancy is on from the start; it is sent once some loss is
  // expected. Then the band is held to wideband: at the usual 32 kbit/s
  // Opus sends no redundancy with a wider band below 10 % loss, and a
  // frame rebuilt is worth more than the highs above 8 kHz.
  Status SetExpectedLoss(int percent) override;

  // Further libopus controls; the client sets none of them.
  Status SetBitrate(int bitsPerSecond);  // OPUS_BITRATE_MAX (-1) or OPUS_AUTO allowed
  Result<int> Bitrate();
  Status SetComplexity(int complexity);
  Status SetDTX(bool on);
  Status SetInbandFEC(bool on);
  Status SetMaxBandwidth(int bandwidth);
  Status SetPacketLossPerc(int percent);
  Result<int> SampleRate();

 private:
  struct Free {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, Free> state_;
};

class Decoder final : public AudioDecoder {
 public:
  Decoder();
  Decoder(Decoder&&) noexcept = default;
  Decoder& operator=(Decoder&&) noexcept = default;

  bool Valid() const { return state_ != nullptr; }

  // Interleaved stereo, left first; frameSize is the most samples per channel.
  Result<AudioBuffer> Decode(std::span<const uint8_t> data, int frameSize) override;
  // Sized from the frame itself: nothing is zeroed beyond what it decodes to,
  // and a reused out with room for it is not reallocated.
  Status DecodeInto(std::span<const uint8_t> data, int frameSize, AudioBuffer& out) override;
  // Opus's concealment, and its in-band redundancy of the frame before.
  Status DecodeLostInto(int frameSize, AudioBuffer& out) override;
  Status DecodeRedundantInto(std::span<const uint8_t> data, int frameSize, AudioBuffer& out) override;
  bool CarriesRedundancy(std::span<const uint8_t> data) const override { return HasRedundancy(data); }
  int FrameSamples(std::span<const uint8_t> data) const override;
  int ID() const override { return opus::ID; }
  void Reset() override;

  // Recovers the frame before data from its in-band redundancy.
  Result<AudioBuffer> DecodeFEC(std::span<const uint8_t> data, int frameSize);
  // Loss concealment for one missing frame of frameSize samples per channel.
  Result<AudioBuffer> DecodeLost(int frameSize);
  Result<std::vector<float>> DecodeFloat(std::span<const uint8_t> data, int frameSize);
  // Samples per channel of the last packet decoded.
  Result<int> LastPacketDuration();
  Result<int> SampleRate();

 private:
  Result<AudioBuffer> decode(const uint8_t* data, size_t len, int frameSize, int fec);
  struct Free {
    void operator()(OpusDecoder* d) const;
  };
  std::unique_ptr<OpusDecoder, Free> state_;
};

// The codec value, stateless and shared by the whole run.
class Codec final : public AudioCodec {
 public:
  int ID() const override { return opus::ID; }
  // Both return nullptr if libopus cannot make a state; the library then
  // treats the codec as not negotiated for that use.
  std::unique_ptr<AudioDecoder> NewDecoder() override;
  std::unique_ptr<AudioEncoder> NewEncoder() override;
};

// The one Codec of the process.
std::shared_ptr<AudioCodec> TheCodec();

// Puts Opus into the library's codec registry. Call at the very start of
// main, before any client is dialled.
void Register();

}  // namespace quorle::opus

#include "opus/codec.h"

#include <opus.h>

#include <algorithm>
#include <string>

namespace quorle::opus {

// opus_strerror takes any int and has a text for unknown codes too, so callers may pass a libopus
// result on as it is. OPUS_BAD_ARG becomes "opus: invalid argument".
Error opusError(int code) { return Error(std::string("opus: ") + opus_strerror(code)); }

namespace {
// No Opus packet (at most 120 ms, six 1275-byte frames) comes near this,
// so a larger budget or output only costs memory.
constexpr int kMaxPacketBytes = 0x1FFF;

// For control requests only. Encode and decode calls return a positive count on success, which
// this test would take for an error.
Status ctlResult(int rc) {
  if (rc != OPUS_OK) return Fail(opusError(rc));
  return {};
}
}  // namespace

// libopus allocated the state, so its own destroy function must release it. unique_ptr does not
// call the deleter for an empty pointer.
void Encoder::Free::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void Decoder::Free::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

Encoder::Encoder() {
  int err = OPUS_OK;
  state_.reset(opus_encoder_create(AudioSampleRate, VoiceChannels, OPUS_APPLICATION_VOIP, &err));
  if (err != OPUS_OK) {
    state_.reset();
    return;
  }
  // With no bitrate cap of its own, the encoder fills what maxDataBytes
  // allows, so the caller's byte budget is what sets the bitrate.
  // Cannot fail: the state is live and the value is one Opus defines.
  (void)opus_encoder_ctl(state_.get(), OPUS_SET_BITRATE(OPUS_BITRATE_MAX));
  // Redundancy costs nothing until a loss figure is set (SetExpectedLoss),
  // and then lets the receiver rebuild a lost frame from the next packet.
  (void)opus_encoder_ctl(state_.get(), OPUS_SET_INBAND_FEC(1));
}

// The input is mono, so pcm.size() is also the count per channel: 480 samples are 10 ms at 48 kHz.
// Lengths that are not an Opus frame are left for libopus to refuse.
Result<std::vector<uint8_t>> Encoder::Encode(std::span<const int16_t> pcm, int, int maxDataBytes) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  if (maxDataBytes <= 0 || pcm.empty()) return Fail(opusError(OPUS_BAD_ARG));
  // Must come before the allocation: a budget of INT_MAX shrinks to 8191 bytes here.
  maxDataBytes = std::min(maxDataBytes, kMaxPacketBytes);
  std::vector<uint8_t> out(static_cast<size_t>(maxDataBytes));
  const int n = opus_encode(state_.get(), pcm.data(), static_cast<int>(pcm.size()), out.data(), maxDataBytes);
  if (n < 0) return Fail(opusError(n));
  // n is the packet length in bytes, often below the budget the buffer was sized for.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Clears the signal history but keeps the control settings, so the constructor's bitrate choice
// need not be made again.
void Encoder::Reset() {
  if (state_) (void)opus_encoder_ctl(state_.get(), OPUS_RESET_STATE);  // cannot fail on a live state
}

Status Encoder::SetBitrate(int v) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  return ctlResult(opus_encoder_ctl(state_.get(), OPUS_SET_BITRATE(v)));
}
Result<int> Encoder::Bitrate() {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  opus_int32 v = 0;
  if (auto s = ctlResult(opus_encoder_ctl(state_.get(), OPUS_GET_BITRATE(&v))); !s) return Fail(s.error());
  return v;
}
Status Encoder::SetComplexity(int v) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  return ctlResult(opus_encoder_ctl(state_.get(), OPUS_SET_COMPLEXITY(v)));
}
Status Encoder::SetDTX(bool on) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  return ctlResult(opus_encoder_ctl(state_.get(), OPUS_SET_DTX(on ? 1 : 0)));
}
Status Encoder::SetInbandFEC(bool on) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  return ctlResult(opus_encoder_ctl(state_.get(), OPUS_SET_INBAND_FEC(on ? 1 : 0)));
}
Status Encoder::SetExpectedLoss(int percent) {
  percent = std::clamp(percent, 0, 100);
  if (auto st = SetPacketLossPerc(percent); !st) return st;
  return SetMaxBandwidth(percent > 0 ? OPUS_BANDWIDTH_WIDEBAND : OPUS_BANDWIDTH_FULLBAND);
}

Status Encoder::SetMaxBandwidth(int v) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  return ctlResult(opus_encoder_ctl(state_.get(), OPUS_SET_MAX_BANDWIDTH(v)));
}
Status Encoder::SetPacketLossPerc(int v) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  return ctlResult(opus_encoder_ctl(state_.get(), OPUS_SET_PACKET_LOSS_PERC(v)));
}
Result<int> Encoder::SampleRate() {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  opus_int32 v = 0;
  if (auto s = ctlResult(opus_encoder_ctl(state_.get(), OPUS_GET_SAMPLE_RATE(&v))); !s)
    return Fail(s.error());
  return v;
}

Decoder::Decoder() {
  int err = OPUS_OK;
  // The channel count is that of the output: libopus copies a mono packet to both channels, so
  // callers need not look at what was sent.
  state_.reset(opus_decoder_create(AudioSampleRate, AudioChannels, &err));
  if (err != OPUS_OK) state_.reset();
}

// Shared by Decode, DecodeFEC and DecodeLost. Null data is legal here and asks for concealment, so
// rejecting empty payloads is left to the callers.
Result<AudioBuffer> Decoder::decode(const uint8_t* data, size_t len, int frameSize, int fec) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  if (frameSize <= 0) return Fail(opusError(OPUS_BAD_ARG));
  // No packet decodes to more than 120 ms.
  frameSize = std::min(frameSize, AudioMaximumFrameSize);
  AudioBuffer out(static_cast<size_t>(frameSize) * AudioChannels);
  const int n = opus_decode(state_.get(), data, static_cast<opus_int32>(len), out.data(), frameSize, fec);
  if (n < 0) return Fail(opusError(n));
  // n counts samples per channel: a 10 ms packet gives 480, so 960 values stay.
  out.resize(static_cast<size_t>(n) * AudioChannels);
  return out;
}

Result<AudioBuffer> Decoder::Decode(std::span<const uint8_t> data, int frameSize) {
  // An empty payload would make libopus conceal a lost frame; here it is
  // simply a bad packet.
  if (data.empty()) return Fail(opusError(OPUS_BAD_ARG));
  return decode(data.data(), data.size(), frameSize, 0);
}

Status Decoder::DecodeInto(std::span<const uint8_t> data, int frameSize, AudioBuffer& out) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  if (data.empty() || frameSize <= 0) return Fail(opusError(OPUS_BAD_ARG));
  // Reads the duration from the packet's header without decoding. Failures up to this point leave
  // out untouched.
  const int samples =
      opus_decoder_get_nb_samples(state_.get(), data.data(), static_cast<opus_int32>(data.size()));
  if (samples < 0) return Fail(opusError(samples));
  // A frame longer than the caller allows fails in opus_decode as it would
  // with a buffer of frameSize.
  const int room = std::min({frameSize, AudioMaximumFrameSize, std::max(samples, 1)});
  out.resize(static_cast<size_t>(room) * AudioChannels);
  const int n =
      opus_decode(state_.get(), data.data(), static_cast<opus_int32>(data.size()), out.data(), room, 0);
  if (n < 0) {
    // Drops whatever a failed decode left behind, while keeping the capacity for the next call.
    out.clear();
    return Fail(opusError(n));
  }
  out.resize(static_cast<size_t>(n) * AudioChannels);
  return {};
}

namespace {
// Fills out with one call of opus_decode for a missing frame: data null for
// concealment, or the next packet with fec set for its redundancy.
Status decodeMissing(OpusDecoder* state, std::span<const uint8_t> data, int frameSize, int fec,
                     AudioBuffer& out) {
  if (state == nullptr) return Fail(opusError(OPUS_INVALID_STATE));
  if (frameSize <= 0) return Fail(opusError(OPUS_BAD_ARG));
  frameSize = std::min(frameSize, AudioMaximumFrameSize);
  out.resize(static_cast<size_t>(frameSize) * AudioChannels);
  const int n = opus_decode(state, data.empty() ? nullptr : data.data(), static_cast<opus_int32>(data.size()),
                            out.data(), frameSize, fec);
  if (n < 0) {
    out.clear();
    return Fail(opusError(n));
  }
  out.resize(static_cast<size_t>(n) * AudioChannels);
  return {};
}

// The first bits of Opus's range decoder, enough to read the flags at the
// head of a SILK frame (each a bit of probability one half).
class rangeBits {
 public:
  explicit rangeBits(std::span<const uint8_t> d) : data_(d) {
    rem_ = next();
    val_ = rng_ - 1 - static_cast<uint32_t>(rem_ >> 1);
    normalize();
  }
  bool bit() {
    const uint32_t s = rng_ >> 1;
    const bool one = val_ < s;
    if (!one) val_ -= s;
    rng_ = one ? s : rng_ - s;
    normalize();
    return one;
  }

 private:
  int next() { return at_ < data_.size() ? data_[at_++] : 0; }
  void normalize() {
    while (rng_ <= (1u << 23)) {
      rng_ <<= 8;
      int sym = rem_;
      rem_ = next();
      sym = ((sym << 8) | rem_) >> 1;
      val_ = ((val_ << 8) + (255 & ~static_cast<uint32_t>(sym))) & ((1u << 31) - 1);
    }
  }
  std::span<const uint8_t> data_;
  size_t at_ = 0;
  uint32_t rng_ = 1u << 7;
  uint32_t val_ = 0;
  int rem_ = 0;
};
}  // namespace

bool HasRedundancy(std::span<const uint8_t> packet) {
  if (packet.empty()) return false;
  const int config = packet[0] >> 3;
  // Configurations 16 and up are CELT only, which has no redundancy.
  if (config >= 16) return false;
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  unsigned char toc = 0;
  if (opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), &toc, frames, sizes,
                        nullptr) <= 0 ||
      sizes[0] <= 0) {
    return false;
  }
  // SILK frames per Opus frame: one up to 20 ms, else one per 20 ms.
  const int ms = config < 12 ? 10 << (config & 3) : 10 << (config & 1);
  const int silkFrames = std::max(1, ms / 20);
  const int channels = (toc & 0x4) != 0 ? 2 : 1;
  rangeBits bits(std::span<const uint8_t>(frames[0], static_cast<size_t>(sizes[0])));
  bool any = false;
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < silkFrames; ++i) (void)bits.bit();  // voice activity
    any = bits.bit() || any;
  }
  return any;
}

Status Decoder::DecodeLostInto(int frameSize, AudioBuffer& out) {
  return decodeMissing(state_.get(), {}, frameSize, 0, out);
}

Status Decoder::DecodeRedundantInto(std::span<const uint8_t> data, int frameSize, AudioBuffer& out) {
  if (data.empty()) return Fail(opusError(OPUS_BAD_ARG));
  return decodeMissing(state_.get(), data, frameSize, 1, out);
}

int Decoder::FrameSamples(std::span<const uint8_t> data) const {
  if (data.empty()) return -1;
  const int n =
      opus_packet_get_nb_samples(data.data(), static_cast<opus_int32>(data.size()), AudioSampleRate);
  return n > 0 ? n : -1;
}

// data is the packet after the lost one, and frameSize should be the length of the gap. Call this
// before decoding the same packet normally, since both advance the one state. Without redundancy
// in the packet, libopus conceals instead.
Result<AudioBuffer> Decoder::DecodeFEC(std::span<const uint8_t> data, int frameSize) {
  if (data.empty()) return Fail(opusError(OPUS_BAD_ARG));
  return decode(data.data(), data.size(), frameSize, 1);
}

Result<AudioBuffer> Decoder::DecodeLost(int frameSize) { return decode(nullptr, 0, frameSize, 0); }

// Uses the same state as the 16-bit calls, so give each packet to one of them, not both. Full
// scale is 1.0.
Result<std::vector<float>> Decoder::DecodeFloat(std::span<const uint8_t> data, int frameSize) {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  if (data.empty() || frameSize <= 0) return Fail(opusError(OPUS_BAD_ARG));
  frameSize = std::min(frameSize, AudioMaximumFrameSize);
  std::vector<float> out(static_cast<size_t>(frameSize) * AudioChannels);
  const int n = opus_decode_float(state_.get(), data.data(), static_cast<opus_int32>(data.size()), out.data(),
                                  frameSize, 0);
  if (n < 0) return Fail(opusError(n));
  out.resize(static_cast<size_t>(n) * AudioChannels);
  return out;
}

void Decoder::Reset() {
  if (state_) (void)opus_decoder_ctl(state_.get(), OPUS_RESET_STATE);  // cannot fail on a live state
}

Result<int> Decoder::LastPacketDuration() {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  opus_int32 v = 0;
  if (auto s = ctlResult(opus_decoder_ctl(state_.get(), OPUS_GET_LAST_PACKET_DURATION(&v))); !s) {
    return Fail(s.error());
  }
  return v;
}
Result<int> Decoder::SampleRate() {
  if (!state_) return Fail(opusError(OPUS_INVALID_STATE));
  opus_int32 v = 0;
  if (auto s = ctlResult(opus_decoder_ctl(state_.get(), OPUS_GET_SAMPLE_RATE(&v))); !s)
    return Fail(s.error());
  return v;
}

std::unique_ptr<AudioDecoder> Codec::NewDecoder() {
  auto d = std::make_unique<Decoder>();
  // make_unique returns an object even when libopus made no state, so the failure has to be turned
  // into nullptr here.
  if (!d->Valid()) return nullptr;
  return d;
}

std::unique_ptr<AudioEncoder> Codec::NewEncoder() {
  auto e = std::make_unique<Encoder>();
  if (!e->Valid()) return nullptr;
  return e;
}

std::shared_ptr<AudioCodec> TheCodec() {
  // Made on first use, so its construction is ordered by the first call and
  // not by static initialisation.
  static const std::shared_ptr<AudioCodec> codec = std::make_shared<Codec>();
  return codec;
}

void Register() { RegisterAudioCodec(ID, TheCodec()); }

}  // namespace quorle::opus

/*
 * Keeps eight codec slots for the whole process behind one lock, and turns packets into samples
 * with a decoder that is kept from one packet to the next.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "quorle/audio.h"

namespace quorle {
namespace {
std::mutex audioCodecsLock;
std::array<std::shared_ptr<AudioCodec>, 8> audioCodecs;

// Both callers index the array with no check of their own: 0 to 7 pass, while -1 or 8 ends the
// process.
void checkID(int id) {
  if (id < 0 || id >= static_cast<int>(audioCodecs.size())) {
    std::fputs("id out of range\n", stderr);
    std::abort();
  }
}
}  // namespace

void RegisterAudioCodec(int id, std::shared_ptr<AudioCodec> codec) {
  std::lock_guard lk(audioCodecsLock);
  checkID(id);
  audioCodecs[static_cast<size_t>(id)] = std::move(codec);
}

// An empty slot gives null. The result shares ownership, so a codec replaced later lives on while
// held.
std::shared_ptr<AudioCodec> getAudioCodec(int id) {
  std::lock_guard lk(audioCodecsLock);
  checkID(id);
  return audioCodecs[static_cast<size_t>(id)];
}

}  // namespace quorle

namespace quorle {

Status FrameDecoder::Decode(const AudioPacket& packet, AudioBuffer& out) {
  if (packet.Frame.empty()) {
    out = packet.AudioBuffer;
    return {};
  }
  if (!packet.Codec) return Fail(errNoCodec);
  // Reused while packets bring the same codec object; another one gets a new decoder.
  if (!decoder_ || codec_ != packet.Codec) {
    decoder_ = packet.Codec->NewDecoder();
    codec_ = decoder_ ? packet.Codec : nullptr;
    if (!decoder_) return Fail(errNoCodec);
  }
  return decoder_->DecodeInto(packet.Frame, AudioMaximumFrameSize, out);
}

Result<AudioBuffer> FrameDecoder::Decode(const AudioPacket& packet) {
  AudioBuffer out;
  if (auto st = Decode(packet, out); !st) return Fail(st.error());
  return out;
}

}  // namespace quorle

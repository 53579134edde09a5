// Voice in: tunnelled voice packets and codec negotiation, on the read task.

#include <bit>
#include <mutex>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/config.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorle/internal/packetpool.h"
#include "quorle/internal/voicepacket.h"
#include "quorle/varint/varint.h"
#include "quorle/voicetarget.h"

namespace quorle {

namespace {

float getFloatLE(const uint8_t* in) {
  uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | in[i];
  return std::bit_cast<float>(bits);
}

}  // namespace

Status handleUDPTunnel(Client& c, std::span<const uint8_t> payload) {
  std::lock_guard voice(internal::state(c).voiceMu);
  return handleVoicePacket(c, payload);
}

Status handleVoicePacket(Client& c, std::span<const uint8_t> payload) {
  if (payload.empty()) return Fail(errInvalidProtobuf);
  const uint8_t header = payload[0];
  if ((header >> 5) != audioCodecIDOpus) return Fail(errUnsupportedAudio);
  size_t pos = 1;

  auto [session, sessionBytes] = varint::Decode(payload.subspan(pos));
  if (sessionBytes == 0) return Fail(errInvalidProtobuf);
  pos += sessionBytes;
  auto found = c.Users.find(static_cast<uint32_t>(session));
  if (found == c.Users.end()) return Fail(errInvalidProtobuf);
  const UserPtr user = found->second;

  auto [sequence, sequenceBytes] = varint::Decode(payload.subspan(pos));
  if (sequenceBytes == 0) return Fail(errInvalidProtobuf);
  pos += sequenceBytes;

  auto [length, lengthBytes] = varint::Decode(payload.subspan(pos));
  if (lengthBytes == 0) return Fail(errInvalidProtobuf);
  pos += lengthBytes;
  // A negative length (a legal varint) is as wrong as one past the end.
  const int64_t size = length & ~kVoiceTerminator;
  if (size < 0 || static_cast<uint64_t>(size) > payload.size() - pos) return Fail(errInvalidProtobuf);
  // An empty frame would leave the player nothing to decode.
  if (size == 0) return Fail(errInvalidProtobuf);
  const auto frame = payload.subspan(pos, static_cast<size_t>(size));
  pos += static_cast<size_t>(size);
  // Nothing to decode it with before the codec is negotiated.
  if (!internal::state(c).audioCodec) return Fail(errNoCodec);

  // From the pool, frame buffer and all: nothing allocated once warm. The
  // frame stays encoded: the player decodes it when its turn to play comes,
  // so the read task spends no time in the codec.
  auto packet = audioPacketPool::Get().make();
  packet->Frame.assign(frame.begin(), frame.end());
  packet->Codec = internal::state(c).audioCodec;
  packet->Sequence = sequence;
  packet->Terminator = (length & kVoiceTerminator) != 0;
  packet->Client = c.weak_from_this().lock();
  // A client already being destroyed has nobody left to play to.
  if (!packet->Client) return {};
  packet->Sender = user;
  packet->Target = audioPacketPool::Get().target(header & 0x1F);
  if (payload.size() - pos == 12) {
    packet->HasPosition = true;
    packet->X = getFloatLE(payload.data() + pos);
    packet->Y = getFloatLE(payload.data() + pos + 4);
    packet->Z = getFloatLE(payload.data() + pos + 8);
  }
  internal::Access::deliver(c.Config->AudioListeners, packet);
  return {};
}

int expectedVoiceLoss(const internal::CryptCounters& before, const internal::CryptCounters& after,
                      int current) {
  const bool fresh = after.good < before.good || after.lost < before.lost;
  const uint64_t good = fresh ? after.good : after.good - before.good;
  const uint64_t lost = fresh ? after.lost : after.lost - before.lost;
  if (good + lost == 0) return current;
  return static_cast<int>((lost * 100 + good + lost - 1) / (good + lost));
}

namespace {
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

Status handleCryptSetup(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::CryptSetup>(c, payload);
  if (!m) return Fail(m.error());
  auto& udp = internal::state(c).udp;
  const bool key = m->has_key(), ours = m->has_client_nonce(), theirs = m->has_server_nonce();
  if (key && ours && theirs) {
    // Fields of the wrong size leave the state as it was.
    if (!udp.SetKey(bytesOf(m->key()), bytesOf(m->client_nonce()), bytesOf(m->server_nonce()))) {
      return Fail(errInvalidProtobuf);
    }
    if (!c.Config->ForceTunnel) internal::Access::startDatagramTask(c);
    return {};
  }
  if (theirs && !key && !ours) {
    if (!udp.Resync(bytesOf(m->server_nonce()))) return Fail(errInvalidProtobuf);
    return {};
  }
  if (!key && !ours && !theirs) {
    // The server lost track of our nonce: it gets it back.
    auto nonce = udp.EncryptNonce();
    if (!nonce) return Fail(errInvalidProtobuf);
    MumbleProto::CryptSetup answer;
    answer.set_client_nonce(nonce->data(), nonce->size());
    (void)c.Conn->WriteProto(answer);  // a failed write ends the read task
    return {};
  }
  return Fail(errInvalidProtobuf);
}

Status handleCodecVersion(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::CodecVersion>(c, payload);
  if (!m) return Fail(m.error());
  ServerConfigEvent e;
  e.Client = c.weak_from_this().lock();
  e.CodecAlpha = m->alpha();
  e.CodecBeta = m->beta();
  e.CodecPreferAlpha = m->prefer_alpha();
  e.CodecOpus = m->has_opus() && m->opus();
  if (*e.CodecOpus) {
    if (auto codec = getAudioCodec(audioCodecIDOpus)) {
      std::shared_ptr<AudioEncoder> encoder = codec->NewEncoder();
      // The datagram task reads the codec under the reader side.
      WriteLock lk(internal::state(c).volatile_);
      internal::state(c).audioCodec = codec;
      // Should the codec fail to make one, the previous encoder (if any) is
      // still a working Opus encoder and keeps serving.
      if (encoder) internal::Access::setAudioEncoder(c, std::move(encoder));
    }
  }
  internal::Access::onServerConfig(c.Config->Listeners, e);
  return {};
}

}  // namespace quorle

// Arbitrary bytes as varints and as tunnelled voice packets. The varint half
// checks that what decodes re-encodes to the same value within the bounds
// given; the voice half feeds packets through Client::dispatch(1, ...) into a
// session with three users, a negotiated codec and a listener whose consumers
// read every delivered packet, with users leaving in between.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/audiolisteners.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorle/jitter.h"
#include "quorle/varint/varint.h"
#include "quorle/voicetarget.h"
#include "testing/memstream.h"
#include "voice_session.h"

namespace {

using namespace quorle;

void checkVarint(std::span<const uint8_t> in) {
  auto [value, read] = varint::Decode(in);
  if (read == 0) {
    if (value != 0) std::abort();
    return;
  }
  if (read > in.size()) std::abort();
  if (value == std::numeric_limits<int64_t>::min()) return;  // decodable, not encodable
  // An exact-size heap buffer, so a write past it is caught.
  for (size_t room = 0; room <= 10; ++room) {
    auto buf = std::make_unique<uint8_t[]>(room == 0 ? 1 : room);
    const size_t n = varint::Encode(std::span(buf.get(), room), value);
    if (n > room) std::abort();
    if (n == 0) continue;
    auto [again, read2] = varint::Decode(std::span(buf.get(), n));
    if (again != value || read2 != n) std::abort();
    break;
  }
}

void voicePackets(std::span<const uint8_t> in) {
  voicefuzz::registerCodec();
  auto config = NewConfig();
  auto consumer = std::make_shared<voicefuzz::Consumer>();
  auto reg = config->AttachAudio(consumer);
  auto [a, b] = MemoryPipe();
  auto client = quorle::internal::Access::newClient(config, std::move(a));
  // The first byte decides whether a codec is negotiated at all.
  voicefuzz::populate(*client, !in.empty() && (in[0] & 1) == 1);
  if (!in.empty()) in = in.subspan(1);
  // Chunks: a length byte, then that many bytes (or what is left). A length
  // of 1 with a byte from F0 up removes (or re-adds) a user instead.
  while (!in.empty()) {
    const size_t len = std::min<size_t>(in[0], in.size() - 1);
    auto chunk = in.subspan(1, len);
    in = in.subspan(1 + len);
    if (len == 1 && chunk[0] >= 0xF0) {
      const uint32_t s = 1 + chunk[0] % 3;
      if (client->Users.contains(s)) {
        MumbleProto::UserRemove rm;
        rm.set_session(s);
        voicefuzz::feed(*client, MsgUserRemove, rm);
      } else {
        voicefuzz::addUser(*client, s);
      }
      continue;
    }
    (void)quorle::internal::Access::dispatch(*client, MsgUDPTunnel, chunk);
  }
  quorle::internal::Access::closeClient(config->AudioListeners, client.get());
  reg->Detach();
  consumer->join();
  client->Conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  checkVarint(in);
  voicePackets(in);
  return 0;
}

// Datagrams into a session whose crypt state has a fixed key, so that inputs
// can decrypt: the input is a list of operations, each one datagram. Sealed
// ones are encrypted here with the server's side of the key (their plain
// bytes reach the voice-packet entry, or the ping path); raw ones go in as
// they are; held ones are sealed now and delivered later (late, replayed,
// past the window); flipped ones are sealed with one bit changed after.
// Checks: every datagram is either accepted or counted under one fault, and
// no more lost than were sealed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorle/internal/client_state.h"
#include "quorle/internal/cryptstate.h"
#include "require.h"
#include "testing/memstream.h"
#include "voice_session.h"

namespace {

using namespace quorle;

constexpr uint8_t kKey[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kClientNonce[16] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kServerNonce[16] = {0xFE, 0xFF, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string str(const uint8_t (&b)[16]) { return std::string(reinterpret_cast<const char*>(b), 16); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  voicefuzz::registerCodec();
  std::span<const uint8_t> in(data, size);
  auto config = NewConfig();
  config->ForceTunnel = true;  // no socket: the datagrams come from here
  auto consumer = std::make_shared<voicefuzz::Consumer>();
  auto reg = config->AttachAudio(consumer);
  auto [a, b] = MemoryPipe();
  auto client = internal::Access::newClient(config, std::move(a));
  voicefuzz::populate(*client, true);
  MumbleProto::CryptSetup setup;
  setup.set_key(str(kKey));
  setup.set_client_nonce(str(kClientNonce));
  setup.set_server_nonce(str(kServerNonce));
  voicefuzz::feed(*client, MsgCryptSetup, setup);

  // The server's side: it encrypts with what we decrypt with.
  internal::CryptState server;
  FUZZ_REQUIRE(server.SetKey(kKey, kServerNonce, kClientNonce));
  auto& udp = internal::state(*client).udp;
  const std::weak_ptr<Client> weak = client;
  std::vector<std::vector<uint8_t>> held;
  uint64_t delivered = 0;
  uint32_t sealed = 0;
  const auto now = std::chrono::steady_clock::now();
  auto deliver = [&](std::span<const uint8_t> d) {
    ++delivered;
    FUZZ_REQUIRE(!udp.Handle(*client, weak, d, now));
  };
  auto seal = [&](std::span<const uint8_t> plain) {
    std::vector<uint8_t> d(plain.size() + internal::CryptState::kHeaderBytes);
    FUZZ_REQUIRE(server.Encrypt(plain, d));
    ++sealed;
    return d;
  };

  while (in.size() >= 2) {
    const uint8_t op = in[0];
    const size_t len = std::min<size_t>(in[1] | ((op & 0x0C) << 6), in.size() - 2);
    const auto chunk = in.subspan(2, std::min(len, internal::CryptState::kMaxPlain));
    in = in.subspan(2 + len);
    switch (op & 3) {
      case 0:
        deliver(seal(chunk));
        break;
      case 1:
        deliver(chunk);
        break;
      case 2:
        if (held.size() < 512) held.push_back(seal(chunk));
        break;
      case 3:
        if (op & 0x80) {
          auto d = seal(chunk);
          d[(op >> 4) % d.size()] ^= static_cast<uint8_t>(1u << (op & 7));
          deliver(d);
        } else if (!held.empty()) {
          deliver(held[(op >> 4) % held.size()]);
        }
        break;
    }
  }

  const auto got = udp.Received();
  const auto& f = udp.Faults();
  const uint64_t refused = f.size.load() + f.tag.load() + f.replay.load() + f.window.load();
  FUZZ_REQUIRE(got.good + refused == delivered);
  FUZZ_REQUIRE(got.good <= sealed);
  FUZZ_REQUIRE(got.late <= got.good);
  FUZZ_REQUIRE(got.lost <= sealed);
  FUZZ_REQUIRE(f.foreign.load() == 0);

  internal::Access::closeClient(config->AudioListeners, client.get());
  reg->Detach();
  consumer->join();
  client->Conn->Close();
  return 0;
}

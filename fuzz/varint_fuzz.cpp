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

class Decoder final : public AudioDecoder {
 public:
  Result<AudioBuffer> Decode(std::span<const uint8_t> data, int frameSize) override {
    if (data.empty() || frameSize <= 0) return Fail(errInvalidProtobuf);
    AudioBuffer out;
    for (uint8_t b : data) {
      out.push_back(b);
      out.push_back(static_cast<int16_t>(-b));
    }
    return out;
  }
  int ID() const override { return audioCodecIDOpus; }
  void Reset() override {}
};

class Encoder final : public AudioEncoder {
 public:
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t>, int, int) override {
    return Fail(errNoCodec);
  }
  int ID() const override { return audioCodecIDOpus; }
  void Reset() override {}
};

class Codec final : public AudioCodec {
 public:
  int ID() const override { return audioCodecIDOpus; }
  std::unique_ptr<AudioDecoder> NewDecoder() override { return std::make_unique<Decoder>(); }
  std::unique_ptr<AudioEncoder> NewEncoder() override { return std::make_unique<Encoder>(); }
};

class Consumer final : public AudioListener {
 public:
  void OnAudioStream(const AudioStreamEvent& e) override {
    std::lock_guard lk(mu_);
    tasks_.emplace_back([q = e.C, user = e.User, this] {
      // As a player does: each packet into a jitter buffer, then whatever
      // is due, whatever sequence numbers the packets carry.
      JitterBuffer jb;
      int64_t round = 0;
      while (auto p = q->Recv()) {
        const AudioPacket& pk = **p;
        size_t n = pk.Frame.size() + pk.Target->ID + pk.Sender->Name.size();
        if (pk.HasPosition) n += static_cast<size_t>(pk.X != pk.X);
        if (pk.Sender != user) std::abort();
        jb.Put(*p, static_cast<int>(pk.Frame.size() % 13), pk.Frame.size() % 2 == 0, round);
        if (jb.Held() > JitterBuffer::kWindow) std::abort();
        while (auto due = jb.Next(round, round % 3 == 0)) {
          if (due->kind != JitterBuffer::Kind::Conceal && !due->packet) std::abort();
          ++n;
        }
        ++round;
        std::lock_guard lk(mu_);
        sum_ += n;
      }
    });
  }
  void join() {
    std::vector<std::jthread> t;
    {
      std::lock_guard lk(mu_);
      t.swap(tasks_);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> tasks_;
  size_t sum_ = 0;
};

template <class M>
void feed(Client& c, uint16_t type, const M& m) {
  const std::string b = m.SerializeAsString();
  (void)quorle::internal::Access::dispatch(c, type,
                                           std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

void addUser(Client& c, uint32_t session) {
  MumbleProto::UserState u;
  u.set_session(session);
  u.set_channel_id(0);
  u.set_name("u" + std::to_string(session));
  feed(c, MsgUserState, u);
}

void voicePackets(std::span<const uint8_t> in) {
  static const bool registered = [] {
    RegisterAudioCodec(audioCodecIDOpus, std::make_shared<Codec>());
    return true;
  }();
  (void)registered;
  auto config = NewConfig();
  auto consumer = std::make_shared<Consumer>();
  auto reg = config->AttachAudio(consumer);
  auto [a, b] = MemoryPipe();
  auto client = quorle::internal::Access::newClient(config, std::move(a));
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  feed(*client, MsgChannelState, root);
  for (uint32_t s = 1; s <= 3; ++s) addUser(*client, s);
  // The first byte decides whether a codec is negotiated at all.
  if (!in.empty() && (in[0] & 1) == 1) {
    MumbleProto::CodecVersion cv;
    cv.set_alpha(0);
    cv.set_beta(0);
    cv.set_prefer_alpha(true);
    cv.set_opus(true);
    feed(*client, MsgCodecVersion, cv);
  }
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
        feed(*client, MsgUserRemove, rm);
      } else {
        addUser(*client, s);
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

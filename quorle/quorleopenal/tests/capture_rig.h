#pragma once
// A client over an in-memory connection whose far end records the voice
// frames it was sent: what the capture tests transmit into.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quorle/client.h"
#include "quorle/config.h"
#include "quorle/conn.h"
#include "quorle/internal/client_state.h"
#include "quorle/varint/varint.h"
#include "testing/memstream.h"

namespace quorleopenal::testing {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A client over an in-memory stream; the far end sees what it writes.
struct Rig {
  std::shared_ptr<quorle::Config> config = quorle::NewConfig();
  std::unique_ptr<quorle::Stream> far;
  quorle::ClientPtr client;

  explicit Rig(int buffers = 16) {
    config->Buffers = buffers;
    auto [a, b] = quorle::MemoryPipe();
    far = std::move(b);
    client = quorle::internal::Access::newClient(config, std::move(a));
  }
  ~Rig() {
    if (far) far->Close();
  }
  // The client encodes with Opus.
  bool withOpus() {
    auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
    if (!codec) return false;
    quorle::internal::state(*client).audioCodec = codec;
    quorle::internal::Access::setAudioEncoder(*client, codec->NewEncoder());
    return true;
  }
};

// What the far end of the connection received as voice.
struct VoiceFrame {
  int64_t sequence;
  bool final;
  std::vector<uint8_t> payload;
};

// Reads the rig's far end on a thread of its own, keeping every voice
// frame, until the connection closes or the reader is destroyed.
class FarEnd {
 public:
  explicit FarEnd(Rig& rig) : conn_(std::move(rig.far)) {
    reader_ = std::jthread([this] { read(); });
  }
  ~FarEnd() {
    conn_.Close();
    reader_ = {};
  }
  std::vector<VoiceFrame> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return frames_.size();
  }
  size_t Terminators() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& f : frames_) n += f.final ? 1 : 0;
    return n;
  }

 private:
  void read() {
    while (true) {
      auto p = conn_.ReadPacket();
      if (!p) return;
      if (p->type != quorle::MsgUDPTunnel) continue;
      auto data = p->data;
      if (data.size() < 3 || data[0] != 0x80) continue;
      VoiceFrame f;
      auto [seq, n1] = quorle::varint::Decode(data.subspan(1));
      auto [len, n2] = quorle::varint::Decode(data.subspan(1 + n1));
      f.sequence = seq;
      f.final = (len & 0x2000) != 0;
      f.payload.assign(data.begin() + static_cast<ptrdiff_t>(1 + n1 + n2), data.end());
      std::lock_guard lk(mu_);
      frames_.push_back(std::move(f));
    }
  }
  quorle::Conn conn_;
  mutable std::mutex mu_;
  std::vector<VoiceFrame> frames_;
  std::jthread reader_;
};

}  // namespace quorleopenal::testing

/*
 * Dials a connection, then lets a background thread read packets from it until reading fails,
 * keeping a copy of each voice frame it can parse. Dial starts that thread and Close ends it; the
 * collected frames are shared under a mutex, while the sync flag is atomic and can be polled
 * without it.
 */
#pragma once
// A bare connection that only watches the voice the server relays: every
// tunnelled Opus frame as it came off the wire (sequence, terminator bit,
// payload), which the library itself does not hand out.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/conn.h"
#include "quorle/message.h"
#include "quorle/tls.h"
#include "quorle/varint/varint.h"
#include "testing/dial.h"

namespace quorletest {

class VoiceWatcher {
 public:
  struct Frame {
    uint32_t session;
    int64_t sequence;
    bool final;
    std::vector<uint8_t> payload;
  };

  quorle::Status Dial(const std::string& address, const std::string& name) {
    auto c = DialBare(address, name);
    if (!c) return quorle::Fail(c.error());
    conn_ = std::move(*c);
    // Started only once conn_ is set, since read() uses it without a lock.
    reader_ = std::jthread([this] { read(); });
    return {};
  }
  // Ends the connection and waits for the reader.
  void Close() {
    // The order matters: closing the connection makes the pending ReadPacket fail so that read()
    // returns, and assigning an empty jthread then joins it. read() takes no stop token, so the
    // join alone could wait forever.
    if (conn_) conn_->Close();
    reader_ = {};
  }
  // The join has to happen in this body: mu_ and frames_ are declared after reader_ and would
  // otherwise be destroyed while the thread still used them.
  ~VoiceWatcher() { Close(); }
  std::vector<Frame> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return frames_.size();
  }
  bool Synced() const { return synced_.load(); }

 private:
  void read() {
    while (true) {
      auto p = conn_->ReadPacket();
      if (!p) return;
      if (p->type == quorle::MsgServerSync) synced_.store(true);
      // The top three bits of the first byte select the codec: 0x80 >> 5 is 4 and passes. The low
      // five bits are ignored.
      if (p->type != quorle::MsgUDPTunnel || p->data.empty() || (p->data[0] >> 5) != 4) continue;
      auto d = p->data.subspan(1);
      auto [session, n1] = quorle::varint::Decode(d);
      if (n1 == 0) continue;
      auto [seq, n2] = quorle::varint::Decode(d.subspan(n1));
      if (n2 == 0) continue;
      auto [len, n3] = quorle::varint::Decode(d.subspan(n1 + n2));
      if (n3 == 0) continue;
      auto payload = d.subspan(n1 + n2 + n3);
      // The low 13 bits are the length and bit 0x2000 marks the last frame: 0x2050 means 80 bytes
      // and final. A length beyond the data received is cut to what is there.
      const size_t size = std::min<size_t>(static_cast<size_t>(len & 0x1FFF), payload.size());
      std::lock_guard lk(mu_);
      frames_.push_back({static_cast<uint32_t>(session),
                         seq,
                         (len & 0x2000) != 0,
                         {payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size)}});
    }
  }

  std::unique_ptr<quorle::Conn> conn_;
  std::jthread reader_;
  std::atomic<bool> synced_{false};
  std::mutex mu_;
  std::vector<Frame> frames_;
};

}  // namespace quorletest

/*
 * Builds a small voice session by serialising protobuf records and dispatching them into a Client
 * through the same entry point the fuzz targets use for tunnelled packets. When a stream event
 * arrives, Consumer starts a thread that drains that stream's queue through a jitter buffer and
 * aborts on a broken expectation. The codec must be registered before packets need decoding, and
 * the streams must have ended before join is called, or it blocks.
 */
#pragma once
// What the voice fuzz targets share: a scripted codec (decoding copies the
// bytes), a listener whose consumers read every packet, and the handlers fed
// with records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
#include "quorle/jitter.h"
#include "quorle/voicetarget.h"

namespace voicefuzz {

using namespace quorle;

class Decoder final : public AudioDecoder {
 public:
  Result<AudioBuffer> Decode(std::span<const uint8_t> data, int frameSize) override {
    if (data.empty() || frameSize <= 0) return Fail(errInvalidProtobuf);
    AudioBuffer out;
    // Each byte becomes a pair, so 200 yields 200 and -200; frameSize is checked but does not
    // limit the output.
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
    // The thread captures this, so the Consumer must outlive it; it ends when Recv yields nothing.
    tasks_.emplace_back([q = e.C, user = e.User, this] {
      // As a player does: each packet into a jitter buffer, then whatever
      // is due, whatever sequence numbers the packets carry.
      JitterBuffer jb;
      int64_t round = 0;
      while (auto p = q->Recv()) {
        const AudioPacket& pk = **p;
        size_t n = pk.Frame.size() + pk.Target->ID + pk.Sender->Name.size();
        // True only for NaN, so the position is read whatever it holds.
        if (pk.HasPosition) n += static_cast<size_t>(pk.X != pk.X);
        if (pk.Sender != user) std::abort();
        // The number comes from the frame size, so it can repeat or run backwards: 27 bytes give 1
        // and false.
        jb.Put(*p, static_cast<int>(pk.Frame.size() % 13), pk.Frame.size() % 2 == 0, round);
        if (jb.Held() > JitterBuffer::kWindow) std::abort();
        while (auto due = jb.Next(round, round % 3 == 0)) {
          // Only a Conceal entry may come without a packet.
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
    // Declared outside the locked block so the threads are joined after mu_ is released; they take
    // mu_ to add to sum_, and joining under it would deadlock.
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
inline void feed(Client& c, uint16_t type, const M& m) {
  const std::string b = m.SerializeAsString();
  (void)quorle::internal::Access::dispatch(c, type,
                                           std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

inline void addUser(Client& c, uint32_t session) {
  MumbleProto::UserState u;
  u.set_session(session);
  u.set_channel_id(0);
  u.set_name("u" + std::to_string(session));
  feed(c, MsgUserState, u);
}

// The codec, registered once per process.
inline void registerCodec() {
  static const bool registered = [] {
    RegisterAudioCodec(audioCodecIDOpus, std::make_shared<Codec>());
    return true;
  }();
  (void)registered;
}

// A synchronised mirror of a root channel and users 1..3; with a codec
// negotiated when codec is true.
inline void populate(Client& c, bool codec) {
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  // The root goes first because addUser places each user in channel 0.
  feed(c, MsgChannelState, root);
  for (uint32_t s = 1; s <= 3; ++s) addUser(c, s);
  if (codec) {
    MumbleProto::CodecVersion cv;
    cv.set_alpha(0);
    cv.set_beta(0);
    cv.set_prefer_alpha(true);
    cv.set_opus(true);
    feed(c, MsgCodecVersion, cv);
  }
}

}  // namespace voicefuzz

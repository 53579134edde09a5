#pragma once
// A scripted codec and a recording audio listener for the voice tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/audiolisteners.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorle/user.h"
#include "testing/memstream.h"

namespace quorle::voicetest {

inline constexpr Sentinel errFakeDecode{"fake: cannot decode"};
inline constexpr Sentinel errFakeEncode{"fake: cannot encode"};

// What the fake codec saw; shared by every encoder and decoder it made.
struct CodecLog {
  std::mutex mu;
  std::vector<std::string> calls;  // "encode <first sample> <frameSize> <max>", "reset"
  std::atomic<int> encodersMade{0}, decodersMade{0}, encodersAlive{0};
  // When set, Encode raises entered and then waits for gate.
  std::shared_ptr<Latch> gate, entered;
  std::condition_variable cv;
  void add(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // The calls once there are at least n of them (or after a time limit):
  // a reset runs after its frame is written, so a reader of the frame may
  // get there first.
  std::vector<std::string> waitCalls(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(5), [&] { return calls.size() >= n; });
    return calls;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// Encodes a frame as encodedBytes copies of its first sample's low byte;
// a frame whose first sample is failSample fails.
class FakeEncoder final : public AudioEncoder {
 public:
  FakeEncoder(std::shared_ptr<CodecLog> log, size_t bytes) : log_(std::move(log)), bytes_(bytes) {
    ++log_->encodersAlive;
  }
  ~FakeEncoder() override { --log_->encodersAlive; }
  Result<std::vector<uint8_t>> Encode(std::span<const int16_t> pcm, int frameSize,
                                      int maxDataBytes) override {
    const int first = pcm.empty() ? -1 : pcm[0];
    log_->add("encode " + std::to_string(first) + " " + std::to_string(frameSize) + " " +
              std::to_string(maxDataBytes));
    if (log_->gate) {
      log_->entered->Close();
      log_->gate->Wait();
    }
    if (first == failSample) return Fail(errFakeEncode);
    return std::vector<uint8_t>(bytes_, static_cast<uint8_t>(first));
  }
  int ID() const override { return audioCodecIDOpus; }
  void Reset() override { log_->add("reset"); }
  static constexpr int failSample = 999;

 private:
  std::shared_ptr<CodecLog> log_;
  size_t bytes_;
};

// Decodes each payload byte to one stereo sample pair; empty payloads fail.
// A payload whose second byte is 0xFE carries redundancy.
class FakeDecoder final : public AudioDecoder {
 public:
  bool CarriesRedundancy(std::span<const uint8_t> data) const override {
    return data.size() >= 2 && data[1] == 0xFE;
  }
  Result<AudioBuffer> Decode(std::span<const uint8_t> data, int frameSize) override {
    if (data.empty() || frameSize != AudioMaximumFrameSize) return Fail(errFakeDecode);
    AudioBuffer out;
    for (uint8_t b : data) {
      out.push_back(b);
      out.push_back(b);
    }
    return out;
  }
  int ID() const override { return audioCodecIDOpus; }
  void Reset() override {}
};

class FakeCodec final : public AudioCodec {
 public:
  explicit FakeCodec(size_t encodedBytes = 38) : bytes(encodedBytes) {}
  int ID() const override { return audioCodecIDOpus; }
  std::unique_ptr<AudioDecoder> NewDecoder() override {
    ++log->decodersMade;
    return std::make_unique<FakeDecoder>();
  }
  std::unique_ptr<AudioEncoder> NewEncoder() override {
    ++log->encodersMade;
    return std::make_unique<FakeEncoder>(log, bytes);
  }
  std::shared_ptr<CodecLog> log = std::make_shared<CodecLog>();
  size_t bytes;
};

// Takes packets from every queue it is given, each on a task of its own,
// and notes when a queue ends.
class RecordingListener final : public AudioListener {
 public:
  struct Stream {
    UserPtr user;
    std::shared_ptr<AudioPacketQueue> queue;
    std::vector<std::shared_ptr<const AudioPacket>> packets;
    bool ended = false;
  };

  explicit RecordingListener(std::string name = "", std::vector<std::string>* order = nullptr,
                             std::mutex* orderMu = nullptr)
      : name_(std::move(name)), order_(order), orderMu_(orderMu) {}
  ~RecordingListener() override { shutdown(); }

  // Ends the consumer tasks and drops what they recorded: packets refer to
  // their client, which would otherwise outlive the test through them.
  void shutdown() {
    std::vector<std::shared_ptr<AudioPacketQueue>> queues;
    {
      std::lock_guard lk(mu_);
      for (auto& s : streams_) queues.push_back(s->queue);
    }
    for (auto& q : queues) q->Close();
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    tasks.clear();
    std::lock_guard lk(mu_);
    streams_.clear();
  }

  void OnAudioStream(const AudioStreamEvent& e) override {
    if (order_ != nullptr) {
      std::lock_guard lk(*orderMu_);
      order_->push_back(name_ + " " + std::to_string(e.User->Session));
    }
    auto s = std::make_shared<Stream>();
    s->user = e.User;
    s->queue = e.C;
    std::lock_guard lk(mu_);
    streams_.push_back(s);
    cv_.notify_all();
    if (!consume_) return;
    tasks_.emplace_back([this, s] {
      while (auto p = s->queue->Recv()) {
        std::lock_guard lk(mu_);
        s->packets.push_back(*p);
        cv_.notify_all();
      }
      std::lock_guard lk(mu_);
      s->ended = true;
      cv_.notify_all();
    });
  }

  // Streams opened so far (copies of their state).
  std::vector<Stream> streams() {
    std::lock_guard lk(mu_);
    std::vector<Stream> out;
    for (auto& s : streams_) out.push_back(*s);
    return out;
  }
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      std::vector<Stream> out;
      for (auto& s : streams_) out.push_back(*s);
      return pred(out);
    });
  }
  // Without consumers, queues are only collected (a listener whose playback
  // has stalled).
  void setConsume(bool on) {
    std::lock_guard lk(mu_);
    consume_ = on;
  }

 private:
  std::string name_;
  std::vector<std::string>* order_;
  std::mutex* orderMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Stream>> streams_;
  bool consume_ = true;
  std::vector<std::jthread> tasks_;
};

// A client over an in-memory stream; the other end reads its frames.
struct VoiceHarness {
  std::shared_ptr<Config> config = NewConfig();
  std::shared_ptr<FakeCodec> codec = std::make_shared<FakeCodec>();
  std::unique_ptr<Conn> server;  // the server's end, framed
  std::shared_ptr<Client> client;

  VoiceHarness() {
    RegisterAudioCodec(audioCodecIDOpus, codec);
    auto [a, b] = MemoryPipe();
    server = NewConn(std::move(b));
    client = quorle::internal::Access::newClient(config, std::move(a));
    quorle::internal::state(*client).state_.store(StateSynced);
  }
  std::vector<std::shared_ptr<RecordingListener>> listeners;
  std::vector<std::shared_ptr<Detacher>> registrations;

  std::shared_ptr<RecordingListener> attach(
      std::shared_ptr<RecordingListener> l = std::make_shared<RecordingListener>()) {
    listeners.push_back(l);
    registrations.push_back(config->AttachAudio(l));
    return l;
  }

  ~VoiceHarness() {
    for (auto& r : registrations) r->Detach();
    for (auto& l : listeners) l->shutdown();
    if (client) client->Conn->Close();
    client.reset();
    RegisterAudioCodec(audioCodecIDOpus, nullptr);
  }

  template <class M>
  Status feed(uint16_t type, const M& m) {
    std::string bytes = m.SerializePartialAsString();
    return quorle::internal::Access::dispatch(
        *client, type, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  Status negotiate(std::optional<bool> opus = true) {
    MumbleProto::CodecVersion m;
    m.set_alpha(-2147483637);
    m.set_beta(0);
    m.set_prefer_alpha(true);
    if (opus) m.set_opus(*opus);
    return feed(MsgCodecVersion, m);
  }
  Status addUser(uint32_t session, std::string name = "u") {
    MumbleProto::ChannelState ch;
    ch.set_channel_id(0);
    (void)feed(MsgChannelState, ch);
    MumbleProto::UserState m;
    m.set_session(session);
    m.set_channel_id(0);
    m.set_name(name + std::to_string(session));
    return feed(MsgUserState, m);
  }
  Status removeUser(uint32_t session) {
    MumbleProto::UserRemove m;
    m.set_session(session);
    return feed(MsgUserRemove, m);
  }
  Status voice(std::vector<uint8_t> packet) {
    return quorle::internal::Access::dispatch(*client, MsgUDPTunnel, packet);
  }

  // The next frame the client wrote, or nullopt within the time limit.
  struct Frame {
    uint16_t type;
    std::vector<uint8_t> data;
  };
  std::optional<Frame> nextFrame(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    server->Timeout = limit;
    auto p = server->ReadPacket();
    if (!p) return std::nullopt;
    return Frame{p->type, std::vector<uint8_t>(p->data.begin(), p->data.end())};
  }
};

}  // namespace quorle::voicetest

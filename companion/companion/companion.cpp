#include "companion/companion.h"

#include <algorithm>
#include <unordered_map>

#include "companion/takes.h"
#include "quorle/audio.h"
#include "quorle/channel.h"
#include "quorle/config.h"
#include "quorle/user.h"
#include "quorleutil/listener.h"

namespace companion {

using namespace std::chrono_literals;

struct Companion::Shared {
  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by mu: new voice queues, and whether the session ended.
  std::vector<std::pair<uint32_t, std::shared_ptr<quorle::AudioPacketQueue>>> incoming;
  bool ended = false;

  void end() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }
};

namespace {

// Hands each new voice queue to the player; on the read task, never waits.
class Ears final : public quorle::AudioListener {
 public:
  explicit Ears(std::shared_ptr<Companion::Shared> s) : s_(std::move(s)) {}
  void OnAudioStream(const quorle::AudioStreamEvent& e) override {
    std::lock_guard lk(s_->mu);
    s_->incoming.emplace_back(e.User->Session, e.C);
  }

 private:
  std::shared_ptr<Companion::Shared> s_;
};

}  // namespace

quorle::Result<std::unique_ptr<Companion>> Companion::Start(Options options) {
  std::unique_ptr<Companion> c(new Companion());
  c->shared_ = std::make_shared<Shared>();
  c->config_ = quorle::NewConfig();
  c->config_->Username = options.username;
  c->config_->Address = options.address;

  auto events = std::make_shared<quorleutil::Listener>();
  events->Connect = [](const quorle::ConnectEvent& e) {
    // On the read task, the mirror is ours to read.
    const auto& self = e.Client->Self;
    if (self && self->Channel) self->Channel->Send(Greeting(self->Name), false);
  };
  // Whoever comes later is greeted as they arrive (a line in the channel
  // before they joined never reaches them).
  events->UserChange = [](const quorle::UserChangeEvent& e) {
    const auto& self = e.Client->Self;
    if (e.User && self && e.User != self && e.Type.Has(quorle::UserChangeConnected))
      e.User->Send(Greeting(self->Name));
  };
  events->TextMessage = [](const quorle::TextMessageEvent& e) {
    const quorle::TextMessage& m = e;
    const auto& self = e.Client->Self;
    if (!m.Sender || !self || m.Sender == self) return;
    const std::string answer = Answer(m.Sender->Name, m.Message);
    if (answer.empty()) return;
    // A private line gets a private answer; a channel line one in the channel.
    if (!m.Users.empty() || !self->Channel)
      m.Sender->Send(answer);
    else
      self->Channel->Send(answer, false);
  };
  std::weak_ptr<Shared> weak = c->shared_;
  events->Disconnect = [weak](const quorle::DisconnectEvent&) {
    if (auto s = weak.lock()) s->end();
  };
  c->links_.push_back(c->config_->Attach(events));
  c->links_.push_back(c->config_->AttachAudio(std::make_shared<Ears>(c->shared_)));

  quorle::Dialer dialer;
  dialer.Timeout = options.dialTimeout;
  auto client = quorle::DialWithDialer(dialer, c->config_, options.tls);
  if (!client) return quorle::Fail(client.error());
  c->client_ = std::move(*client);
  c->player_ = std::jthread([raw = c.get()](const std::stop_token& st) { raw->player(st); });
  return c;
}

Companion::~Companion() {
  if (player_.joinable()) {
    player_.request_stop();
    player_.join();
  }
  if (client_) (void)client_->Close();
  for (auto& l : links_) l->Detach();
}

void Companion::Wait(const std::stop_token& stop) {
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, stop, [&] { return shared_->ended; });
}

void Companion::player(const std::stop_token& stop) {
  Takes takes;
  std::vector<std::pair<uint32_t, std::shared_ptr<quorle::AudioPacketQueue>>> queues;
  std::unordered_map<const quorle::AudioPacketQueue*, quorle::FrameDecoder> decoders;
  quorle::AudioBuffer pcm;
  auto tick = Clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lk(shared_->mu);
      if (shared_->ended) return;
      for (auto& q : shared_->incoming) queues.push_back(std::move(q));
      shared_->incoming.clear();
    }
    const auto now = Clock::now();
    for (auto it = queues.begin(); it != queues.end();) {
      bool ended = false;
      while (auto p = it->second->TryRecv(&ended)) {
        // Decoded here, as it is taken: the library hands frames over encoded.
        if (decoders[it->second.get()].Decode(**p, pcm)) takes.Add(it->first, pcm, now);
      }
      if (ended) decoders.erase(it->second.get());
      it = ended ? queues.erase(it) : it + 1;
    }
    if (auto take = takes.Finished(now)) {
      // Played in real time, 10 ms a frame, as a microphone would send it.
      auto out = client_->AudioOutgoing();
      const size_t frame = quorle::AudioDefaultFrameSize;
      auto next = Clock::now();
      for (size_t at = 0; at < take->mono.size() && !stop.stop_requested(); at += frame) {
        quorle::AudioBuffer b(frame, 0);
        std::copy_n(take->mono.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min(frame, take->mono.size() - at), b.begin());
        if (!out->Send(std::move(b), stop)) break;
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      out->Close();
      ++played_;
      // What came in meanwhile was said over the playback; it starts afresh.
      for (auto& [session, q] : queues) {
        while (q->TryRecv()) {
        }
      }
      tick = Clock::now();
    }
    tick += 10ms;
    std::unique_lock lk(shared_->mu);
    shared_->cv.wait_until(lk, stop, tick, [&] { return shared_->ended; });
  }
}

}  // namespace companion

// Voice targets through the real server with the real codec: a target that
// holds one user reaches that user alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "opus/codec.h"
#include "quorle/voicetarget.h"
#include "voice_live.h"

namespace quorle {
namespace {

using namespace std::chrono_literals;
using quorletest::EventLog;
using voicetest::dialListening;
using voicetest::RecordingListener;

// Sends frames of a tone in real time, as a capture device would.
void transmit(Client& c, int frames) {
  auto q = c.AudioOutgoing();
  auto next = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    AudioBuffer b(AudioDefaultFrameSize);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int16_t>((i % 48) < 24 ? 8000 : -8000);
    ASSERT_TRUE(q->Send(std::move(b)));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  q->Close();
}

uint32_t sessionOf(Client& c) {
  uint32_t s = 0;
  c.Do([&] { s = c.Self->Session; });
  return s;
}

UserPtr findIn(Client& c, uint32_t session) {
  UserPtr u;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!u && std::chrono::steady_clock::now() < end) {
    c.Do([&] {
      auto it = c.Users.find(session);
      if (it != c.Users.end()) u = it->second;
    });
    if (!u) std::this_thread::sleep_for(10ms);
  }
  return u;
}

// Returns once the server has handled everything s sent before the call.
// It handles a connection's messages in order, so the answer to a request
// sent last is the proof: the own statistics, which any user may ask for.
bool serverCaughtUp(quorletest::Dialled& s) {
  UserPtr self;
  s->Do([&] { self = s->Self; });
  const auto answers = [&](const EventLog& l) {
    return std::ranges::count_if(
        l.users(), [&](const auto& u) { return u.event.User == self && u.event.Type == UserChangeStats; });
  };
  const auto before = s.log->With(answers);
  self->RequestStats();
  return s.log->WaitFor([&](const EventLog& l) { return answers(l) > before; });
}

TEST(LiveVoiceTarget, OnlyTheTargetedUserHears) {
  opus::Register();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  static std::atomic<int> n{0};
  const int k = n.fetch_add(1);
  auto a = dialListening(**server, "speaker" + std::to_string(k));
  auto b = dialListening(**server, "target" + std::to_string(k));
  auto c = dialListening(**server, "bystander" + std::to_string(k));
  ASSERT_TRUE(a && b && c);
  ASSERT_NE(a->client->AudioEncoder(), nullptr);
  const uint32_t as = sessionOf(*a->client), bs = sessionOf(*b->client);
  UserPtr bInA = findIn(*a->client, bs);
  ASSERT_TRUE(bInA);
  // All three in the root channel.
  ASSERT_TRUE(findIn(*b->client, as) && findIn(*c->client, as));

  auto target = std::make_shared<VoiceTarget>();
  target->ID = 1;
  target->AddUser(bInA);
  a->client->Send(*target);
  // The server drops a whisper to a target it has not registered, and the
  // first datagram can overtake the message that registers it: a real
  // client registers its targets well before it talks to them.
  ASSERT_TRUE(serverCaughtUp(*a));
  a->client->SetVoiceTarget(target);

  constexpr int frames = 30;
  transmit(*a->client, frames);
  ASSERT_TRUE(b->waitForPacketsFrom(as, frames, 10s)) << "target heard " << b->packetsFrom(as);
  // Whatever reached the bystander would have come in by now: the server
  // relays to both in the same pass.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c->packetsFrom(as), 0u);
  for (const auto& s : b->heard->streams()) {
    for (const auto& p : s.packets) EXPECT_NE(p->Target->ID, 0u) << "a whisper, not normal talk";
  }

  // Without the target both hear the speaker.
  a->client->SetVoiceTarget(nullptr);
  transmit(*a->client, frames);
  EXPECT_TRUE(c->waitForPacketsFrom(as, frames, 10s)) << "bystander heard " << c->packetsFrom(as);
  EXPECT_TRUE(b->waitForPacketsFrom(as, 2 * frames, 10s));
}

}  // namespace
}  // namespace quorle

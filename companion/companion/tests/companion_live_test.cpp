// The companion on the real server: it greets, answers a chat line, and
// plays back what a user said, through the server, as the user said it.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include "companion/companion.h"
#include "opus/codec.h"
#include "quorle/channel.h"
#include "quorle/user.h"
#include "testing/dial.h"
#include "testing/events.h"
#include "testing/murmur.h"
#include "testing/tone.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

// Every voice queue handed to the user, taken on the test's thread.
class Heard final : public quorle::AudioListener {
 public:
  void OnAudioStream(const quorle::AudioStreamEvent& e) override {
    std::lock_guard lk(mu_);
    queues_.emplace_back(e.User->Name, e.C);
  }
  // The mono samples heard from name until a pause of 1 s or the limit.
  std::vector<int16_t> From(const std::string& name, std::chrono::milliseconds limit) {
    std::vector<int16_t> mono;
    quorle::FrameDecoder decoder;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::shared_ptr<quorle::AudioPacketQueue> q;
      {
        std::lock_guard lk(mu_);
        for (auto& [n, c] : queues_) {
          if (n == name) q = c;
        }
      }
      if (!q) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      bool timedOut = false;
      auto p = q->RecvUntil(std::chrono::steady_clock::now() + (mono.empty() ? limit : 1000ms), &timedOut);
      if (!p) break;  // a pause after voice, or the end
      quorle::AudioBuffer b;
      if (!decoder.Decode(**p, b)) continue;
      for (size_t i = 0; i + 1 < b.size(); i += 2)
        mono.push_back(static_cast<int16_t>((b[i] + b[i + 1]) / 2));
    }
    return mono;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<quorle::AudioPacketQueue>>> queues_;
};

bool textFrom(const quorletest::EventLog& log, const std::string& sender, const std::string& part) {
  return log.WaitFor(
      [&](const quorletest::EventLog& l) {
        for (const auto& t : l.texts()) {
          const quorle::TextMessage& m = t.event;
          if (m.Sender && m.Sender->Name == sender && m.Message.find(part) != std::string::npos) return true;
        }
        return false;
      },
      20s);
}

TEST(Companion, GreetsAnswersAndPlaysBackWhatItHears) {
  quorle::opus::Register();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  quorletest::Dialled user;
  auto heard = std::make_shared<Heard>();
  auto reg = user.config->AttachAudio(heard);
  ASSERT_TRUE(user.Dial((*server)->Address(), "ann"));

  Options o;
  o.address = (*server)->Address();
  o.username = "Echo";
  auto c = Companion::Start(o);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(textFrom(*user.log, "Echo", "play back")) << "no greeting in the channel";
  // Someone who comes later is greeted too (the run command's user joins
  // after the companion).
  quorletest::Dialled later;
  ASSERT_TRUE(later.Dial((*server)->Address(), "bo"));
  EXPECT_TRUE(textFrom(*later.log, "Echo", "play back")) << "no greeting for a later user";

  user->Do([&] { user->Self->Channel->Send("are you there?", false); });
  EXPECT_TRUE(textFrom(*user.log, "Echo", "are you there?")) << "no answer";

  // Half a second of 1 kHz, sent in real time as a microphone would.
  auto out = user->AudioOutgoing();
  auto next = std::chrono::steady_clock::now();
  for (int f = 0; f < 50; ++f) {
    quorle::AudioBuffer b(quorle::AudioDefaultFrameSize);
    for (size_t i = 0; i < b.size(); ++i) {
      b[i] =
          static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 48000));
    }
    ASSERT_TRUE(out->Send(std::move(b)));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  out->Close();

  const auto echo = heard->From("Echo", 20s);
  // About what was said (the codec's frames may add or cut a little).
  EXPECT_GT(echo.size(), 48000u * 4 / 10) << "the echo is too short";
  EXPECT_LT(echo.size(), 48000u * 8 / 10) << "the echo is too long";
  const auto tone = quorletest::TonePower<int16_t>(echo, 1000, 48000);
  const auto other = quorletest::TonePower<int16_t>(echo, 2500, 48000);
  EXPECT_GT(tone, 100 * other) << "the echo is not the tone that was said";
  EXPECT_EQ((*c)->Played(), 1);
  reg->Detach();
}

}  // namespace
}  // namespace companion

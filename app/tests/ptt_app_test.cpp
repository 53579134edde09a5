// Push-to-talk and the microphone level in the whole program against the
// real mumble-server, with headless audio: what the state table says, what
// the notification command receives, and what a listener in the channel
// hears.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mumble.pb.h"
#include "app_harness.h"
#include "config/test_util.h"
#include "quorle/audio.h"
#include "quorle/conn.h"
#include "quorle/tls.h"
#include "quorle/varint/varint.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/murmur.h"

namespace tolvantest {
namespace {

using quorleopenal::testing::HeadlessAudio;

// A bare connection in the channel that keeps every voice frame the server
// relays to it, the terminator bit included (the library does not pass it
// on).
class VoiceWatcher {
 public:
  struct Frame {
    int64_t sequence;
    bool final;
    std::vector<uint8_t> payload;
  };

  quorle::Status Dial(const std::string& address, const std::string& name) {
    auto s = quorle::DialTLS(quorle::Dialer{10s, std::nullopt}, address, {});
    if (!s) return quorle::Fail(s.error());
    conn_ = std::make_unique<quorle::Conn>(std::move(*s));
    MumbleProto::Version v;
    v.set_version(0x010300);
    if (auto st = conn_->WriteProto(v); !st) return st;
    MumbleProto::Authenticate a;
    a.set_username(name);
    a.set_opus(true);
    if (auto st = conn_->WriteProto(a); !st) return st;
    reader_ = std::jthread([this] { read(); });
    return {};
  }
  ~VoiceWatcher() {
    if (conn_) conn_->Close();
    reader_ = {};
  }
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
      if (p->type != quorle::MsgUDPTunnel || p->data.empty() || (p->data[0] >> 5) != 4) continue;
      auto d = p->data.subspan(1);
      auto [session, n1] = quorle::varint::Decode(d);
      if (n1 == 0) continue;
      auto [seq, n2] = quorle::varint::Decode(d.subspan(n1));
      if (n2 == 0) continue;
      auto [len, n3] = quorle::varint::Decode(d.subspan(n1 + n2));
      if (n3 == 0) continue;
      auto payload = d.subspan(n1 + n2 + n3);
      const size_t size = std::min<size_t>(static_cast<size_t>(len & 0x1FFF), payload.size());
      std::lock_guard lk(mu_);
      frames_.push_back({seq, (len & 0x2000) != 0, {payload.begin(), payload.begin() + size}});
    }
  }

  std::unique_ptr<quorle::Conn> conn_;
  std::jthread reader_;
  std::atomic<bool> synced_{false};
  std::mutex mu_;
  std::vector<Frame> frames_;
};

// Transmissions as the frames show them: each starts at sequence 0.
std::vector<std::vector<VoiceWatcher::Frame>> transmissions(const std::vector<VoiceWatcher::Frame>& frames) {
  std::vector<std::vector<VoiceWatcher::Frame>> out;
  for (const auto& f : frames) {
    if (out.empty() || f.sequence == 0) out.emplace_back();
    out.back().push_back(f);
  }
  return out;
}

// The notification command: each record's three values, NUL-ended, appended
// to a log; Records reads them back.
struct NotifyLog {
  config::testing::ScratchDir dir;
  std::string path = dir / "notify.log";
  std::string yaml() const {
    return "notifycommand: \"printf '%s\\\\0' %event %who %what >> " + path + "\"\n";
  }
  std::vector<std::vector<std::string>> Records() const {
    const std::string log = config::testing::ReadAll(path);
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t nul; (nul = log.find('\0', at)) != std::string::npos; at = nul + 1)
      fields.push_back(log.substr(at, nul - at));
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i + 3 <= fields.size(); i += 3)
      out.push_back({fields[i], fields[i + 1], fields[i + 2]});
    return out;
  }
};

using Record = std::vector<std::string>;

TEST(PushToTalk, CommandsFollowTheStateTableAndTheChannelHearsTheToneAtTheFilesLevel) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  HeadlessAudio::Setup().SetCapture(quorleopenal::testing::Tone(1000, 30, 16000));
  VoiceWatcher watcher;
  ASSERT_TRUE(watcher.Dial((*server)->Address(), "ptt-watcher"));
  ASSERT_TRUE(App::WaitUntil([&] { return watcher.Synced(); }));

  NotifyLog notes;
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "ptt-talker";
  o.configYAML = notes.yaml() + "micvolume: 0.5\n";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  ASSERT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.Connected && t.Stream != nullptr; }), true);

  // One step: a command's handler; then Tx, and the record it notifies
  // (none when empty).
  struct Step {
    const char* what;
    void (tolvan::Tolvan::*command)(uiterm::Ui&, const std::string&);
  };
  const Step micdown{"micdown", &tolvan::Tolvan::CommandMicDown};
  const Step micup{"micup", &tolvan::Tolvan::CommandMicUp};
  const Step talk{"talk", &tolvan::Tolvan::CommandTalk};
  // The connection's own notification comes first (sent before the dial
  // returned).
  std::vector<Record> want = {{"connect", "me", "Welcome to the Tolvan test server"}};
  auto run = [&](const Step& s, bool tx, Record note) {
    SCOPED_TRACE(s.what);
    auto got = a.OnLoop([&](tolvan::Tolvan& t) {
      (t.*s.command)(*t.Ui, "ignored words");
      return t.Tx;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tx);
    if (!note.empty()) want.push_back(note);
  };
  const Record up{"micup", "me", ""}, down{"micdown", "me", ""};
  run(micdown, false, {});  // released already: nothing
  run(micup, true, up);
  run(micup, true, {});  // engaged already: nothing
  run(talk, false, down);
  run(talk, true, up);  // "toggle" is the same handler
  // Transmit until about a second of voice came through.
  EXPECT_TRUE(App::WaitUntil([&] { return watcher.Count() >= 120; })) << watcher.Count();
  run(micdown, false, down);
  // The engagement before was too short to carry voice of its own, or
  // sent a few frames; either way the last transmission is the long one,
  // and every transmission ends on the one frame with the terminator.
  ASSERT_TRUE(App::WaitUntil([&] {
    const auto f = watcher.Frames();
    return !f.empty() && f.back().final;
  })) << "no closing frame after "
      << watcher.Count();
  const auto sent = transmissions(watcher.Frames());
  ASSERT_GE(sent.size(), 1u);
  ASSERT_LE(sent.size(), 2u);
  for (const auto& tx : sent) {
    for (size_t i = 0; i < tx.size(); ++i) {
      EXPECT_EQ(tx[i].sequence, static_cast<int64_t>(i));
      EXPECT_EQ(tx[i].final, i + 1 == tx.size()) << i << " of " << tx.size();
    }
  }
  const auto& tone = sent.back();
  // The wait above counted the frames of both transmissions.
  ASSERT_GE(tone.size(), 100u);
  // The long one is the tone, at the level the file gave (a stream would
  // start at 1 otherwise).
  auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
  ASSERT_NE(codec, nullptr);
  auto dec = codec->NewDecoder();
  quorleopenal::testing::Wav w{2, 48000, {}};
  for (const auto& f : tone) {
    auto pcm = dec->Decode(f.payload, quorle::AudioMaximumFrameSize);
    ASSERT_TRUE(pcm.has_value());
    w.samples.insert(w.samples.end(), pcm->begin(), pcm->end());
  }
  const auto r = quorleopenal::testing::MeasureTone(w, 1000);
  EXPECT_GT(r.toneSeconds, 0.8 * static_cast<double>(tone.size()) / 100);
  double energy = 0;
  for (size_t i = w.samples.size() / 4; i < w.samples.size() * 3 / 4; ++i)
    energy += static_cast<double>(w.samples[i]) * w.samples[i];
  const double rms = std::sqrt(energy / static_cast<double>(w.samples.size() / 2));
  EXPECT_NEAR(rms, 16000 * 0.5 / std::sqrt(2.0), 16000 * 0.5 * 0.15);

  // The capture cannot start (here: it already runs): Tx is set all the
  // same, so the next release releases.
  auto failed = a.OnLoop([](tolvan::Tolvan& t) {
    (void)t.Stream->StartSource(t.UserConfig->GetInputDevice());
    t.CommandMicUp(*t.Ui, "");
    return t.Tx;
  });
  ASSERT_TRUE(failed);
  EXPECT_TRUE(*failed);
  want.push_back({"error", "me", std::string(quorleopenal::ErrState.text)});
  run(micup, true, {});
  run(micdown, false, down);

  // Not connected (what the session's disconnection handling leaves):
  // engaging is refused with the notice, Tx stays clear.
  ASSERT_TRUE(a.OnLoop([](tolvan::Tolvan& t) { t.Connected = false; }));
  run(talk, false, {"error", "me", "no tx while disconnected"});
  run(micup, false, {"error", "me", "no tx while disconnected"});
  run(micdown, false, {});

  // Every change notified, in order, and nothing for the steps that
  // changed nothing.
  ASSERT_TRUE(App::WaitUntil([&] { return notes.Records().size() >= want.size(); }));
  EXPECT_EQ(notes.Records(), want);
  EXPECT_TRUE(a.Quit());
}

TEST(MicrophoneLevel, StepsAreClampedKeptInTheConfigurationAndTheFilesLevelReachesTheStream) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "mic-level";
  o.configYAML = "micvolume: 0.5\n";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  // Stream level and stored level after a step.
  auto levels = [&](void (tolvan::Tolvan::*step)(uiterm::Ui&, const std::string&)) {
    return a.OnLoop([step](tolvan::Tolvan& t) {
      if (step) (t.*step)(*t.Ui, "");
      return std::make_pair(t.Stream->GetMicVolume(), t.UserConfig->GetMicVolume());
    });
  };
  auto start = levels(nullptr);
  ASSERT_TRUE(start);
  EXPECT_FLOAT_EQ(start->first, 0.5f);

  const auto up = &tolvan::Tolvan::CommandMicVolUp, down = &tolvan::Tolvan::CommandMicVolDown;
  struct Step {
    void (tolvan::Tolvan::*step)(uiterm::Ui&, const std::string&);
    int times;
    float want;
  };
  for (const Step s : {Step{down, 1, 0.4f}, Step{down, 2, 0.2f}, Step{up, 1, 0.3f}, Step{up, 7, 1.0f},
                       Step{up, 1, 1.0f}, Step{down, 11, 0.0f}, Step{down, 1, 0.0f}, Step{up, 1, 0.1f}}) {
    std::optional<std::pair<float, float>> got;
    for (int i = 0; i < s.times; ++i) got = levels(s.step);
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->first, s.want, 1e-5) << (s.step == up ? "up " : "down ") << s.times;
    EXPECT_EQ(got->second, got->first);
  }
  // Kept in the configuration, not saved to the file.
  EXPECT_THAT(config::testing::ReadAll(a.ConfigPath()), ::testing::HasSubstr("micvolume: 0.5\n"));

  // A level from the file as each new stream gets it: out of range is kept
  // to 0..1, and NaN, which would silence nothing but garble everything,
  // counts as the default.
  for (const auto& [file, want] : {std::pair{0.25f, 0.25f},
                                   {2.5f, 1.0f},
                                   {-1.0f, 0.0f},
                                   {NAN, 1.0f},
                                   {INFINITY, 1.0f},
                                   {-INFINITY, 0.0f}}) {
    auto got = a.OnLoop([file](tolvan::Tolvan& t) {
      t.UserConfig->SetMicVolume(file);
      t.applyMicVolume();
      return t.Stream->GetMicVolume();
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << file;
  }
  EXPECT_EQ(tolvan::Tolvan::MicVolumeText(0.7000001f), " Mic 70% ");
  EXPECT_EQ(tolvan::Tolvan::MicVolumeText(0.0f), " Mic 0% ");
  EXPECT_TRUE(a.Quit());
}

}  // namespace
}  // namespace tolvantest

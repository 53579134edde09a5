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
#include "config/testing/test_util.h"
#include "quorle/audio.h"
#include "quorle/conn.h"
#include "quorle/tls.h"
#include "quorle/varint/varint.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "quorleopenal/testing/signals.h"
#include "testing/murmur.h"
#include "testing/voice_watcher.h"

namespace tolvantest {
namespace {

using quorletest::VoiceWatcher;

using quorleopenal::testing::HeadlessAudio;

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

TEST(PushToTalk, KeyAndCommandsFollowTheStateTableAndTheChannelHearsTheToneAtTheFilesLevel) {
  // A server of its own: the test ends it to see the program disconnected.
  auto server = quorletest::MurmurServer::Start();
  ASSERT_TRUE(server) << server.error().Message();
  HeadlessAudio::Setup().SetCapture(quorleopenal::testing::Tone(1000, 30, 16000));
  VoiceWatcher watcher;
  ASSERT_TRUE(watcher.Dial((*server)->Address(), "ptt-watcher"));
  ASSERT_TRUE(App::WaitUntil([&] { return watcher.Synced(); }));

  NotifyLog notes;
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "ptt-talker";
  // The pipeline's stages off: the channel hears the tone at the file's
  // level and nothing else (suppression would take a steady tone for noise).
  o.configYAML =
      notes.yaml() + "micvolume: 0.5\ntransmission:\n  noisesuppression: false\n  automaticgain: false\n";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  // The first dial runs beside the loop.
  ASSERT_TRUE(App::WaitUntil([&] {
    return a
        .OnLoop([](tolvan::Tolvan& t) { return t.session().Connected() && t.session().Stream() != nullptr; })
        .value_or(false);
  })) << a.Dump();
  const int statusRow = o.height - 2;
  EXPECT_TRUE(a.Row(statusRow).starts_with(" Idle ")) << a.Dump();

  // One step: a FIFO command line, or the talk key (F1 by default) when
  // empty; then Tx, the status line (unchanged when empty) and the record
  // it notifies (none when empty).
  std::vector<Record> want;
  auto run = [&](const std::string& line, bool tx, const std::string& status, bool notice, Record note) {
    SCOPED_TRACE(line.empty() ? "talk key" : line);
    const std::string before = a.Row(statusRow);
    // Generous: a stop of a running capture holds the loop for seconds
    // under TSan.
    if (line.empty()) {
      // A key reaches the loop on a way of its own: wait for its effect.
      a.Key(uiterm::KeyF1.value);
      EXPECT_TRUE(App::WaitUntil(
          [&] {
            return a.OnLoop([](tolvan::Tolvan& t) { return t.screen().talk().Transmitting(); }, 90s) == tx;
          },
          90s));
    } else {
      ASSERT_TRUE(a.Command(line, 90s));
    }
    auto got = a.OnLoop([](tolvan::Tolvan& t) { return t.screen().talk().Transmitting(); }, 90s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, tx);
    const std::string row = a.Row(statusRow);
    if (status.empty()) {
      EXPECT_EQ(row, before);
    } else {
      EXPECT_EQ(row.substr(0, status.size()), status);
      EXPECT_EQ(row.find_first_not_of(' ', status.size()), std::string::npos) << row;
      const uiterm::Cell c = a.Screen().Front(0, statusRow);
      EXPECT_EQ(c.bg, notice ? uiterm::ColorRed : uiterm::ColorWhite);
      EXPECT_EQ(c.fg, notice ? (uiterm::ColorWhite | uiterm::AttrBold) : uiterm::ColorBlack);
    }
    if (!note.empty()) want.push_back(note);
  };
  const Record up{"micup", "me", ""}, down{"micdown", "me", ""};
  // One stop of a running capture only: it costs seconds and hundreds of
  // megabytes under TSan (see HACKING) and holds the loop meanwhile.
  run("micdown", false, "", false, {});  // released already: nothing
  run("", true, " Tx  ", true, up);
  run("micup   \r", true, "", false, {});  // engaged already: nothing
  const size_t kToneFrames = 60;
  EXPECT_TRUE(App::WaitUntil([&] { return watcher.Count() >= kToneFrames; }, 60s)) << watcher.Count();
  run("micdown now", false, " Idle ", false, down);
  // The transmission ends on the one frame with the terminator.
  ASSERT_TRUE(App::WaitUntil(
      [&] {
        const auto f = watcher.Frames();
        return !f.empty() && f.back().final;
      },
      60s))
      << "no closing frame after " << watcher.Count();
  const auto sent = transmissions(watcher.Frames());
  ASSERT_EQ(sent.size(), 1u);
  const auto& tone = sent[0];
  ASSERT_GE(tone.size(), kToneFrames);
  for (size_t i = 0; i < tone.size(); ++i) {
    EXPECT_EQ(tone[i].sequence, static_cast<int64_t>(i));
    EXPECT_EQ(tone[i].final, i + 1 == tone.size()) << i << " of " << tone.size();
  }

  // The tone, at the level the file gave (a stream would start at 1
  // otherwise).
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

  // The capture cannot start (here: the stream lost its devices, as when
  // the microphone goes away): Tx is set all the same, so the next release
  // releases.
  ASSERT_TRUE(a.OnLoop([](tolvan::Tolvan& t) { t.session().Stream()->Destroy(); }));
  const std::string micError(quorleopenal::ErrMic.text);
  run("toggle", true, micError, true, {"error", "me", micError});
  run("micup", true, "", false, {});
  run("talk", false, " Idle ", false, down);

  // Without a connection (the server is gone; reconnection keeps failing),
  // engaging is refused with the notice and Tx stays clear.
  server->reset();
  ASSERT_TRUE(App::WaitUntil(
      [&] { return a.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }) == false; }));
  run("talk", false, "no tx while disconnected", true, {"error", "me", "no tx while disconnected"});
  run("micup", false, "no tx while disconnected", true, {"error", "me", "no tx while disconnected"});
  run("micdown", false, "", false, {});

  // Every change notified, in order, and nothing for the steps that
  // changed nothing (the connection's own records aside).
  auto ptt = [&] {
    std::vector<Record> r;
    for (auto& n : notes.Records())
      if (n[0] == "micup" || n[0] == "micdown" || n[0] == "error") r.push_back(n);
    return r;
  };
  ASSERT_TRUE(App::WaitUntil([&] { return ptt().size() >= want.size(); }));
  EXPECT_EQ(ptt(), want);
  EXPECT_TRUE(a.Quit());
}

// The modes without a key, through the whole program, against one server
// and a watcher.
struct ModesRig {
  std::unique_ptr<quorletest::MurmurServer> server;
  VoiceWatcher watcher;
  NotifyLog notes;

  static std::unique_ptr<ModesRig> Start(const std::vector<int16_t>& capture) {
    auto r = std::make_unique<ModesRig>();
    auto s = quorletest::MurmurServer::Start();
    if (!s) return nullptr;
    r->server = std::move(*s);
    HeadlessAudio::Setup().SetCapture(capture);
    if (!r->watcher.Dial(r->server->Address(), "mode-watcher")) return nullptr;
    if (!App::WaitUntil([&] { return r->watcher.Synced(); })) return nullptr;
    return r;
  }
  // The program with this transmission setting (and voice kept in the TLS
  // connection, so the watcher counts what was sent whichever way UDP goes).
  quorle::Result<std::unique_ptr<App>> Program(const std::string& transmission, const std::string& name) {
    AppOptions o;
    o.address = server->Address();
    o.username = name;
    o.configYAML =
        notes.yaml() + "forcetunnel: true\nhotkeys:\n  togglemode: f9\ntransmission:\n" + transmission;
    return App::Start(o);
  }
  size_t Records(const std::string& event) const {
    size_t n = 0;
    for (const auto& r : notes.Records()) n += r[0] == event ? 1 : 0;
    return n;
  }
  bool Ended() {
    const auto f = watcher.Frames();
    return !f.empty() && f.back().final;
  }
};

config::TransmitMode modeOf(App& a) {
  return a.OnLoop([](tolvan::Tolvan& t) { return t.screen().talk().Mode(); }, 90s)
      .value_or(config::TransmitMode::PushToTalk);
}

std::vector<int16_t> sentences() {
  namespace sig = quorleopenal::testing;
  std::vector<int16_t> capture = sig::Silence(1.0);
  for (int i = 0; i < 20; ++i) {
    sig::Append(capture, sig::AtActiveLevel(sig::Speech("Can you hear me now?"), -20));
    sig::Append(capture, sig::Silence(2.0));
  }
  return capture;
}

// Voice activation from the file sends an utterance as one transmission
// and notifies its start and end; "mode continuous" on the FIFO and the mode
// key (bound in the file) change the mode, each ending what ran (push-to-
// talk then sends nothing while the talk key is up); without push-to-talk
// the talk key says so; a word that names no mode changes nothing.
TEST(TransmissionModes, VoiceActivationFromTheFileAndSwitchingByFifoAndKey) {
  auto rig = ModesRig::Start(sentences());
  ASSERT_TRUE(rig);
  auto app = rig->Program("  mode: vad\n", "vad-talker");
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  const int statusRow = AppOptions{}.height - 2;
  EXPECT_EQ(modeOf(a), config::TransmitMode::VoiceActivation);

  ASSERT_TRUE(App::WaitUntil([&] { return rig->watcher.Count() > 0 && rig->Ended(); }, 60s))
      << rig->watcher.Count();
  EXPECT_TRUE(App::WaitUntil([&] { return rig->Records("micup") >= 1 && rig->Records("micdown") >= 1; }));
  EXPECT_TRUE(a.Row(statusRow).starts_with(" VAD ")) << a.Row(statusRow);
  EXPECT_THAT(a.Row(statusRow), ::testing::HasSubstr("[")) << "no input meter";
  // At least the 1.4 s of the words and the hold, ending once.
  const auto vad = transmissions(rig->watcher.Frames());
  ASSERT_GE(vad.size(), 1u);
  EXPECT_GE(vad[0].size(), 100u);
  for (size_t i = 0; i < vad[0].size(); ++i) EXPECT_EQ(vad[0][i].final, i + 1 == vad[0].size()) << i;

  ASSERT_TRUE(a.Command("mode continuous", 90s));
  EXPECT_EQ(modeOf(a), config::TransmitMode::Continuous);
  EXPECT_TRUE(a.Row(statusRow).starts_with(" Continuous Tx ")) << a.Row(statusRow);
  EXPECT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.screen().talk().VoiceSending(); }), true);
  a.Key(uiterm::KeyF1.value);
  EXPECT_TRUE(App::WaitUntil(
      [&] { return a.Row(statusRow).starts_with("push-to-talk is off (mode continuous)"); }, 90s))
      << a.Row(statusRow);
  EXPECT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.screen().talk().Transmitting(); }), false);

  // The mode key: push-to-talk, idle.
  const size_t downs = rig->Records("micdown");
  a.Key(uiterm::KeyF9.value);
  ASSERT_TRUE(App::WaitUntil([&] { return modeOf(a) == config::TransmitMode::PushToTalk; }, 90s));
  EXPECT_TRUE(App::WaitUntil([&] { return a.Row(statusRow).starts_with(" Idle "); }, 90s))
      << a.Row(statusRow);
  EXPECT_TRUE(App::WaitUntil([&] { return rig->Records("micdown") > downs; }))
      << "continuous ended unnotified";
  ASSERT_TRUE(App::WaitUntil([&] { return rig->Ended(); }, 60s));
  const size_t afterStop = rig->watcher.Count();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig->watcher.Count(), afterStop) << "sent while the talk key was up";

  ASSERT_TRUE(a.Command("mode loud"));
  EXPECT_TRUE(a.WaitForText("mode: want ptt, vad or continuous (mode ptt|vad|continuous)").has_value())
      << a.Dump();
  EXPECT_EQ(modeOf(a), config::TransmitMode::PushToTalk);

  // Push-to-talk released: the quit stops no capture.
  EXPECT_TRUE(a.Quit(120s));
}

// Continuous sending from the file sends without a key, as one
// transmission through the pauses; muting stops it (the transmission ends
// once and nothing more comes), and a mode chosen while muted waits for the
// unmute.
TEST(TransmissionModes, ContinuousSendsWithoutAKeyAndMuteStopsIt) {
  auto rig = ModesRig::Start(sentences());
  ASSERT_TRUE(rig);
  auto app = rig->Program("  mode: continuous\n", "continuous-talker");
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  const int statusRow = AppOptions{}.height - 2;
  // Longer than any utterance of the file (under 2 s with a hold): only
  // continuous sending makes such a transmission.
  ASSERT_TRUE(App::WaitUntil(
      [&] {
        const auto t = transmissions(rig->watcher.Frames());
        return t.size() == 1 && t[0].size() >= 250 && !t[0].back().final;
      },
      90s))
      << rig->watcher.Count();
  EXPECT_TRUE(a.Row(statusRow).starts_with(" Continuous Tx ")) << a.Row(statusRow);
  EXPECT_GE(rig->Records("micup"), 1u);

  ASSERT_TRUE(a.Command("mute", 90s));
  EXPECT_TRUE(App::WaitUntil([&] { return a.Row(statusRow).starts_with(" Muted "); }, 90s))
      << a.Row(statusRow);
  ASSERT_TRUE(App::WaitUntil([&] { return rig->Ended(); }, 60s)) << [&] {
    const auto f = rig->watcher.Frames();
    std::string o = std::to_string(f.size()) + " frames:";
    for (size_t i = f.size() > 12 ? f.size() - 12 : 0; i < f.size(); ++i)
      o += " " + std::to_string(f[i].sequence) + (f[i].final ? "F" : "");
    return o + "\n" + a.Dump();
  }();
  const size_t whileMuted = rig->watcher.Count();
  ASSERT_TRUE(a.Command("mode vad", 90s));
  EXPECT_EQ(modeOf(a), config::TransmitMode::VoiceActivation);
  EXPECT_TRUE(a.Row(statusRow).starts_with(" Muted ")) << a.Row(statusRow);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig->watcher.Count(), whileMuted) << "sent while muted";
  EXPECT_EQ(transmissions(rig->watcher.Frames()).size(), 1u);
  EXPECT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.screen().talk().VoiceSending(); }), false);
  // Unmuted, voice activation listens again (the quit then stops a capture
  // started again, which takes a while under the sanitizers).
  ASSERT_TRUE(a.Command("unmute", 90s));
  EXPECT_TRUE(App::WaitUntil([&] { return a.Row(statusRow).starts_with(" VAD"); }, 90s)) << a.Row(statusRow);
  EXPECT_TRUE(a.Quit(120s));
}

TEST(MicrophoneLevel, StepsAreClampedKeptInTheConfigurationAndTheFilesLevelReachesTheStream) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "mic-level";
  o.configYAML = "micvolume: 0.5\nhotkeys:\n  micvolumeup: f7\n  micvolumedown: f8\n";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  const int statusRow = o.height - 2;
  auto levels = [&] {
    return a.OnLoop([](tolvan::Tolvan& t) {
      return std::make_pair(t.session().Stream()->GetMicVolume(), t.UserConfig().GetMicVolume());
    });
  };
  auto start = levels();
  ASSERT_TRUE(start);
  EXPECT_FLOAT_EQ(start->first, 0.5f);

  // Up by the bound key or the command, down likewise. A key arrives on
  // the loop on its own way, so after a key the test waits for the change
  // it makes; the clamped steps that change nothing are commands, which the
  // loop handles before the next call.
  enum Input { KeyUp, KeyDown, CommandUp, CommandDown };
  struct Step {
    Input input;
    int times;
    float want;
    const char* status;
  };
  for (const Step s : {Step{CommandDown, 1, 0.4f, " Mic 40% "}, Step{KeyDown, 2, 0.2f, " Mic 20% "},
                       Step{KeyUp, 1, 0.3f, " Mic 30% "}, Step{CommandUp, 7, 1.0f, " Mic 100% "},
                       Step{CommandUp, 1, 1.0f, " Mic 100% "}, Step{CommandDown, 11, 0.0f, " Mic 0% "},
                       Step{CommandDown, 1, 0.0f, " Mic 0% "}, Step{KeyUp, 1, 0.1f, " Mic 10% "}}) {
    SCOPED_TRACE(s.status);
    for (int i = 0; i < s.times; ++i) {
      const auto before = levels();
      ASSERT_TRUE(before);
      switch (s.input) {
        case KeyUp:
        case KeyDown:
          a.Key(s.input == KeyUp ? uiterm::KeyF7.value : uiterm::KeyF8.value);
          ASSERT_TRUE(App::WaitUntil([&] { return levels() != before; })) << "the key did nothing";
          break;
        case CommandUp:
          ASSERT_TRUE(a.Command("micvolup"));
          break;
        case CommandDown:
          ASSERT_TRUE(a.Command("micvoldown extra"));
          break;
      }
    }
    auto got = levels();
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->first, s.want, 1e-5);
    EXPECT_EQ(got->second, got->first);
    EXPECT_TRUE(a.Row(statusRow).starts_with(s.status)) << a.Row(statusRow);
    EXPECT_EQ(a.Screen().Front(0, statusRow).bg, uiterm::ColorWhite) << "normal colours while released";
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
      t.UserConfig().SetMicVolume(file);
      t.screen().talk().applyMicVolume();
      return t.session().Stream()->GetMicVolume();
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << file;
  }
  EXPECT_TRUE(a.Quit());
}

}  // namespace
}  // namespace tolvantest

namespace tolvantest {
namespace {

TEST(Notifications, ASlowCommandNeverStallsTheVoiceOfAUserWhoJustJoined) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  NotifyLog notes;
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "stall-listener";
  // Every notification takes two seconds: the "connect" one still runs
  // when the speaker joins and talks, and the "msg" one lands mid-tone.
  o.configYAML = "notifycommand: \"sleep 2; printf '%s\\\\0' %event %who %what >> " + notes.path + "\"\n";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  ASSERT_TRUE(App::WaitUntil([&] {
    return a.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }).value_or(false);
  })) << a.Dump();

  auto speaker = (*server)->Dial("stall-speaker");
  ASSERT_TRUE(speaker) << speaker.error().Message();
  quorle::ChannelPtr channel;
  (*speaker)->Do([&] { channel = (*speaker)->Self ? (*speaker)->Self->Channel : nullptr; });
  ASSERT_TRUE(channel);
  // One second of tone, paced as a microphone would deliver it.
  const auto tone = quorleopenal::testing::Tone(1000, 1.0, 12000);
  auto out = (*speaker)->AudioOutgoing();
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i + 480 <= tone.size(); i += 480) {
    if (i == 480 * 50) channel->Send("halfway", false);
    ASSERT_TRUE(out->Send(quorle::AudioBuffer(tone.begin() + static_cast<ptrdiff_t>(i),
                                              tone.begin() + static_cast<ptrdiff_t>(i + 480))));
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  out->Close();

  // The notifications all ran, in order, each after the one before.
  auto events = [&] {
    std::vector<std::string> e;
    for (const auto& r : notes.Records()) e.push_back(r[0] + " " + r[1]);
    return e;
  };
  ASSERT_TRUE(App::WaitUntil([&] { return events().size() >= 3; }, 60s));
  EXPECT_EQ(events(), (std::vector<std::string>{"connect me", "join stall-speaker", "msg stall-speaker"}));
  ASSERT_TRUE(a.Quit());

  // Played without a gap: the tone's blocks fill the span from its first
  // to its last, and nearly all of the second arrived.
  auto wav = quorleopenal::testing::ReadWav(HeadlessAudio::Setup().WavPath());
  ASSERT_TRUE(wav);
  const auto r = quorleopenal::testing::MeasureTone(*wav, 1000);
  EXPECT_GE(r.toneSeconds, 0.9);
  EXPECT_LE(r.lastSecond - r.firstSecond, r.toneSeconds + 0.1)
      << "tone from " << r.firstSecond << " s to " << r.lastSecond << " s, only " << r.toneSeconds
      << " s of it";
}

}  // namespace
}  // namespace tolvantest

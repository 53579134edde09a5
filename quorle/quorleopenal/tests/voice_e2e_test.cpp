// Voice from one client's microphone to another client's speaker through the
// real mumble-server: A captures a 1 kHz tone from the test microphone for one
// second; B, a listener in a process of its own (its own wave file), plays
// it; a third, bare connection watches the voice frames on the wire.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mumble.pb.h"
#include "opus/codec.h"
#include "quorle/client.h"
#include "quorle/varint/varint.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "quorleopenal/testing/signals.h"
#include "testing/murmur.h"
#include "testing/voice_watcher.h"

extern char** environ;

namespace quorleopenal {
namespace {

using quorletest::VoiceWatcher;

using namespace std::chrono_literals;
using quorleopenal::testing::HeadlessAudio;

// The listening client B, run as a child program.
class Peer {
 public:
  bool Start(const std::string& address, const std::string& name, const std::string& wav,
             const std::string& levels = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args{VOICE_PEER_PATH, address, name, wav};
    if (!levels.empty()) args.push_back(levels);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, VOICE_PEER_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    return rc == 0;
  }
  // One line of the child's output, or empty after the time limit.
  std::string ReadLine(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[256];
      const ssize_t n = ::read(fromChild_, tmp, sizeof tmp);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  void Say(const std::string& line) { (void)!::write(toChild_, line.data(), line.size()); }
  // The exit status, or -1 if it had to be killed.
  int Wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // What the child reports when it is told to stop.
  struct Report {
    std::string line;
    bool parsed = false;
    int streams = -1, packets = -1, speakers = -1;
    unsigned source = 0;
    int status = -1;  // the child's exit status
  };
  Report Stop() {
    Say("stop\n");
    Report r;
    r.line = ReadLine(10s);
    r.status = Wait(10s);
    r.parsed = std::sscanf(r.line.c_str(), "streams %d packets %d speakers %d source %u", &r.streams,
                           &r.packets, &r.speakers, &r.source) == 4;
    return r;
  }
  ~Peer() {
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) (void)Wait(5s);
    if (fromChild_ >= 0) close(fromChild_);
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  std::string buf_;
};

// Counts what reaches an audio listener of A (which must hear nothing).
class Deaf : public quorle::AudioListener {
 public:
  void OnAudioStream(const quorle::AudioStreamEvent& e) override {
    streams.fetch_add(1);
    e.C->Close();
  }
  std::atomic<int> streams{0};
};

TEST(VoiceEndToEnd, ToneFromOneClientPlaysAtAnother) {
  auto& audio = HeadlessAudio::Setup();
  audio.SetCapture(testing::Tone(1000, 5, 16000));

  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string address = (*server)->Address();

  quorletest::DialOptions opts;
  opts.config = quorle::NewConfig();
  auto deaf = std::make_shared<Deaf>();
  auto deafLink = opts.config->AttachAudio(deaf);
  auto a = (*server)->Dial("alice", opts);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto client = *a;
  uint32_t aliceSession = 0;
  client->Do([&] { aliceSession = client->Self->Session; });

  VoiceWatcher watcher;
  ASSERT_TRUE(watcher.Dial(address, "carol").has_value());

  const std::string bobWav = audio.Dir() + "/bob.wav";
  Peer bob;
  ASSERT_TRUE(bob.Start(address, "bob", bobWav));
  ASSERT_EQ(bob.ReadLine(20s), "ready");

  auto s = Stream::New(client, "", "", false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto stream = *s;
  stream->AttachStream(client);
  // Let the server settle every join before the first frame.
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(stream->StartSource("").has_value());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(stream->StopSource().has_value());
  // B's playback runs in real time behind the last frame.
  std::this_thread::sleep_for(1500ms);

  const auto report = bob.Stop();
  EXPECT_EQ(report.status, 0);
  ASSERT_TRUE(report.parsed) << report.line;
  EXPECT_EQ(report.streams, 1);
  EXPECT_EQ(report.speakers, 1);
  EXPECT_GE(report.packets, 85);
  EXPECT_LE(report.packets, 110);
  EXPECT_NE(report.source, 0u) << "B played through no source";

  // The WAV B wrote holds about one second dominated by 1 kHz.
  auto wav = testing::ReadWav(bobWav);
  ASSERT_TRUE(wav.has_value());
  const auto r = testing::MeasureTone(*wav, 1000);
  std::printf("B's WAV: %.2f s of 1 kHz from %.2f s to %.2f s, %.2f s not silent; %d packets\n",
              r.toneSeconds, r.firstSecond, r.lastSecond, r.loudSeconds, report.packets);
  EXPECT_GE(r.toneSeconds, 0.8) << "loud " << r.loudSeconds;
  EXPECT_LE(r.toneSeconds, 1.2);
  EXPECT_GE(r.lastSecond - r.firstSecond, 0.85);
  EXPECT_LE(r.lastSecond - r.firstSecond, 2.0);  // no jitter buffer: short gaps are expected
  EXPECT_GE(r.toneSeconds, 0.85 * r.loudSeconds) << "something other than the tone was played";

  // On the wire: one transmission from A, numbered from 0, ending once.
  watcher.Close();
  const auto frames = watcher.Frames();
  int finals = 0;
  int64_t expect = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.session, aliceSession);
    EXPECT_EQ(f.sequence, expect++);
    finals += f.final ? 1 : 0;
  }
  EXPECT_EQ(finals, 1);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().final);
  EXPECT_EQ(static_cast<int>(frames.size()), report.packets);

  // A heard nothing: no stream reached its listeners, and its own speaker
  // stayed silent.
  EXPECT_EQ(deaf->streams.load(), 0);
  client->Do([&] { EXPECT_EQ(client->Self->AudioSource.load(), 0u); });
  stream->Destroy();
  deafLink->Detach();
  (void)client->Disconnect();
  ASSERT_TRUE(audio.WaitWav());
  auto own = testing::ReadWav(audio.WavPath());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(testing::MeasureTone(*own, 1000).loudSeconds, 0.0);
}

// Voice activation through the real server: A's capture holds a spoken
// sentence and a tone burst, each followed by silence. The watcher sees two
// transmissions, each numbered from 0 and ending once; B plays the burst's
// tone, and plays sound for no longer than the two utterances and their
// holds: the silence after them is not sent.
TEST(VoiceEndToEnd, VoiceActivationSendsEachUtteranceAndNothingBetween) {
  auto& audio = HeadlessAudio::Setup();
  std::vector<int16_t> capture = testing::Silence(0.5);
  const auto speech = testing::AtActiveLevel(testing::Speech("Is anybody there?"), -20);
  testing::Append(capture, speech);
  testing::Append(capture, testing::Silence(1.5));
  testing::Append(capture, testing::Tone(1000, 0.4, 6000));
  testing::Append(capture, testing::Silence(3.0));
  audio.SetCapture(capture);

  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string address = (*server)->Address();
  auto a = (*server)->Dial("vad-alice", {});
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto client = *a;
  VoiceWatcher watcher;
  ASSERT_TRUE(watcher.Dial(address, "vad-carol").has_value());
  const std::string bobWav = audio.Dir() + "/vad-bob.wav";
  Peer bob;
  ASSERT_TRUE(bob.Start(address, "vad-bob", bobWav));
  ASSERT_EQ(bob.ReadLine(20s), "ready");

  auto s = Stream::New(client, "", "", false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  auto stream = *s;
  CaptureSettings settings;
  settings.noiseSuppression = true;
  settings.voiceDetection = true;
  stream->SetCaptureSettings(settings);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(stream->StartSource("", Transmit::OnVoice).has_value());
  auto finals = [&] {
    int n = 0;
    for (const auto& f : watcher.Frames()) n += f.final ? 1 : 0;
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (finals() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(finals(), 2);
  ASSERT_TRUE(stream->StopSource().has_value());
  std::this_thread::sleep_for(1500ms);
  const auto report = bob.Stop();
  EXPECT_EQ(report.status, 0);
  ASSERT_TRUE(report.parsed) << report.line;

  watcher.Close();
  const auto frames = watcher.Frames();
  size_t transmissions = 0;
  int64_t expect = 0;
  for (const auto& f : frames) {
    if (f.sequence == 0) ++transmissions, expect = 0;
    EXPECT_EQ(f.sequence, expect++);
  }
  EXPECT_EQ(transmissions, 2u);
  EXPECT_TRUE(frames.back().final);
  EXPECT_EQ(static_cast<int>(frames.size()), report.packets);
  // The sentence and the burst with their holds and pre-rolls, no more.
  const double sent = static_cast<double>(speech.size()) / 48000 + 0.4 + 2 * 0.32;
  EXPECT_LE(static_cast<double>(frames.size()) / 100, sent + 0.1);

  auto wav = testing::ReadWav(bobWav);
  ASSERT_TRUE(wav.has_value());
  const auto r = testing::MeasureTone(*wav, 1000);
  EXPECT_GE(r.toneSeconds, 0.3) << "the burst was not played";
  EXPECT_LE(r.loudSeconds, sent + 0.2) << "B played more than the utterances and their holds";
  EXPECT_GE(r.loudSeconds, 0.4 + static_cast<double>(speech.size()) / 48000 * 0.5);
  stream->Destroy();
  (void)client->Disconnect();
}

// Amplitude of the sine at hz in a mono block, from one DFT bin (hz a whole
// number of cycles in the block, so the other tones leak nothing into it).
double amplitudeAt(std::span<const float> block, double hz) {
  std::complex<double> sum;
  for (size_t n = 0; n < block.size(); ++n)
    sum += static_cast<double>(block[n]) *
           std::polar(1.0, -2 * M_PI * hz * static_cast<double>(n) / quorle::AudioSampleRate);
  return 2 * std::abs(sum) / static_cast<double>(block.size());
}

// Ten speakers at once through the real server, each its own tone, and B
// hearing each at its own gain and boost: every tone comes out of the mix
// at its sent amplitude times that speaker's gain times boost. Then all of
// them leave, and a run of speak-leave-return rounds follows; B must end up
// holding nothing and have all its OpenAL sources free.
TEST(VoiceEndToEnd, TenSpeakersAtOnceEachAtTheirOwnGainAndBoost) {
  auto& audio = HeadlessAudio::Setup();
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string address = (*server)->Address();

  struct Speaker {
    float gain;
    uint16_t boost;
    double hz;
  };
  const Speaker speakers[] = {{1.0f, 1, 500},   {0.5f, 1, 700},  {1.0f, 2, 900},   {0.25f, 1, 1100},
                              {0.5f, 2, 1300},  {0.5f, 4, 1500}, {0.25f, 2, 1700}, {0.25f, 4, 1900},
                              {0.75f, 1, 2100}, {0.5f, 3, 2300}};
  constexpr int16_t kAmplitude = 2000;
  std::string levels;
  for (size_t i = 0; i < std::size(speakers); ++i)
    levels += fmt::format("{}s{}={}:{}", i == 0 ? "" : ",", i, speakers[i].gain, speakers[i].boost);

  const std::string bobWav = audio.Dir() + "/bob10.wav";
  Peer bob;
  ASSERT_TRUE(bob.Start(address, "bob10", bobWav, levels));
  ASSERT_EQ(bob.ReadLine(20s), "ready");

  std::vector<quorle::ClientPtr> clients;
  for (size_t i = 0; i < std::size(speakers); ++i) {
    auto c = (*server)->Dial(fmt::format("s{}", i));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    clients.push_back(*c);
  }
  std::this_thread::sleep_for(300ms);

  // One second of each tone, frame by frame in real time.
  std::vector<std::vector<int16_t>> tones;
  std::vector<std::shared_ptr<quorle::AudioOutgoingQueue>> outs;
  for (size_t i = 0; i < std::size(speakers); ++i) {
    tones.push_back(testing::Tone(speakers[i].hz, 1.0, kAmplitude));
    outs.push_back(clients[i]->AudioOutgoing());
  }
  auto next = std::chrono::steady_clock::now();
  for (size_t f = 0; f < 100; ++f) {
    for (size_t i = 0; i < outs.size(); ++i) {
      const auto* at = tones[i].data() + f * 480;
      ASSERT_TRUE(outs[i]->Send(quorle::AudioBuffer(at, at + 480)));
    }
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  for (auto& o : outs) o->Close();
  std::this_thread::sleep_for(1500ms);
  for (auto& c : clients) (void)c->Disconnect();
  clients.clear();

  // B's "sources" line once it starts with want, or the last one after 10 s.
  auto sources = [&](const std::string& want = "held 0 free 256") {
    std::string line;
    for (int i = 0; i < 1000; ++i) {
      bob.Say("sources\n");
      line = bob.ReadLine(10s);
      if (line.starts_with(want)) break;
      std::this_thread::sleep_for(10ms);
    }
    return line;
  };
  EXPECT_EQ(sources(), "held 0 free 256") << "after the ten left";

  // Silence: the level measure below reads the whole WAV's first seconds.
  constexpr int kRounds = 30;
  for (int r = 0; r < kRounds; ++r) {
    auto c = (*server)->Dial(fmt::format("r{}", r));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto out = (*c)->AudioOutgoing();
    for (int f = 0; f < 3; ++f) ASSERT_TRUE(out->Send(quorle::AudioBuffer(480, 0)));
    out->Close();
    // The speaker leaves once B has their voice: on a loaded machine the
    // frames can still be on their way when the dial hangs up.
    const std::string heard = sources("held 1 ");
    EXPECT_TRUE(heard.starts_with("held 1 ")) << "round " << r << ": " << heard;
    (void)(*c)->Disconnect();
    EXPECT_EQ(sources(), "held 0 free 256") << "round " << r;
  }
  EXPECT_EQ(sources(), "held 0 free 256") << "after the rounds of speak-leave-return";

  const auto report = bob.Stop();
  EXPECT_EQ(report.status, 0);
  ASSERT_TRUE(report.parsed) << report.line;
  EXPECT_EQ(report.speakers, static_cast<int>(std::size(speakers)) + kRounds);
  EXPECT_GE(report.packets, 850);

  // The ten tones over two seconds from the first sound, in 20 ms blocks (a
  // whole number of cycles of each). A block that a lost frame or a gap (a
  // loaded machine) cut into comes out lower, and speakers may start a
  // little apart, so each speaker's level is the median of its ten loudest
  // blocks of the 50 or so it spoke in.
  auto wav = testing::ReadWav(bobWav);
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->channels, 2);
  std::vector<float> mono(wav->samples.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i)
    mono[i] = (static_cast<float>(wav->samples[2 * i]) + static_cast<float>(wav->samples[2 * i + 1])) / 2;
  const auto first = std::find_if(mono.begin(), mono.end(), [](float v) { return std::abs(v) > 500; });
  ASSERT_NE(first, mono.end()) << "B played nothing";
  const size_t from = static_cast<size_t>(first - mono.begin());
  constexpr size_t kBlock = 960;
  constexpr size_t kBlocks = 100;
  ASSERT_LE(from + kBlocks * kBlock, mono.size());
  // Each tone at the level it was sent at times its speaker's gain and boost.
  for (const auto& sp : speakers) {
    std::vector<double> levels;
    for (size_t b = 0; b < kBlocks; ++b)
      levels.push_back(amplitudeAt(std::span<const float>(mono.data() + from + b * kBlock, kBlock), sp.hz));
    std::sort(levels.begin(), levels.end());
    const double want = kAmplitude * sp.gain * sp.boost;
    EXPECT_NEAR(levels[kBlocks - 5] / want, 1.0, 0.2)
        << sp.hz << " Hz at gain " << sp.gain << " boost " << sp.boost;
  }
}

}  // namespace
}  // namespace quorleopenal

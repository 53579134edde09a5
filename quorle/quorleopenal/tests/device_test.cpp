// The stream against real OpenAL Soft devices: the wave writer for playback
// (paced in real time) and the harness's ALSA test microphone for capture.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mumble.pb.h"
#include "capture_rig.h"
#include "opus/codec.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/varint/varint.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "quorleopenal/testing/sources.h"
#include "testing/memstream.h"

namespace quorleopenal {
namespace {

using namespace std::chrono_literals;
using quorleopenal::testing::eventually;
using quorleopenal::testing::FarEnd;
using quorleopenal::testing::HeadlessAudio;
using quorleopenal::testing::Rig;

// Whether this process holds path open; with writing, only descriptors open
// for writing count (the harness itself reads the playback FIFO).
bool isOpen(const std::string& path, bool writing = false) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.string() != path) continue;
    if (!writing) return true;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    while (info >> key) {
      if (key != "flags:") continue;
      std::string octal;
      info >> octal;
      if ((std::stoi(octal, nullptr, 8) & O_ACCMODE) != O_RDONLY) return true;
      break;
    }
  }
  return false;
}

size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

std::string capturePath() { return HeadlessAudio::Setup().Dir() + "/capture.raw"; }

// Samples already decoded, numbered in the order each user's packets are
// made, as a sender numbers its frames.
std::shared_ptr<const quorle::AudioPacket> packetOf(const quorle::UserPtr& user,
                                                    std::vector<int16_t> samples) {
  static std::mutex mu;
  static std::map<const quorle::User*, int64_t> next;
  auto p = std::make_shared<quorle::AudioPacket>();
  p->Sender = user;
  p->AudioBuffer = std::move(samples);
  std::lock_guard lk(mu);
  p->Sequence = next[user.get()]++;
  return p;
}

ALint sourceInt(ALuint src, ALenum what) {
  ALint v = -1;
  alGetSourcei(src, what, &v);
  return v;
}

// Whether a source that was given buffers has played all of them. Waiting
// for AL_STOPPED alone is not enough: the player rewinds a stopped source on
// its next round (back to AL_INITIAL, its buffers taken back), so that state
// lasts about one period, which a test thread on a loaded machine misses.
// Either way nothing is playing and nothing queued is left unplayed.
bool playedOut(ALuint src) {
  return sourceInt(src, AL_SOURCE_STATE) != AL_PLAYING &&
         sourceInt(src, AL_BUFFERS_QUEUED) == sourceInt(src, AL_BUFFERS_PROCESSED);
}

// One message through the library's handlers, as the read task gives it.
quorle::Status dispatchMessage(quorle::Client& c, uint16_t type, const google::protobuf::MessageLite& m) {
  const std::string bytes = m.SerializeAsString();
  return quorle::internal::Access::dispatch(
      c, type, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// One tunnelled Opus voice packet of the session (sequence 0).
quorle::Status tunnelVoice(quorle::Client& c, uint32_t session, const std::vector<uint8_t>& opus) {
  std::vector<uint8_t> voice{0x80};
  voice.resize(16);
  size_t n = 1;
  n += quorle::varint::Encode(std::span(voice).subspan(n), session);
  n += quorle::varint::Encode(std::span(voice).subspan(n), 0);
  n += quorle::varint::Encode(std::span(voice).subspan(n), static_cast<int64_t>(opus.size()));
  voice.resize(n);
  voice.insert(voice.end(), opus.begin(), opus.end());
  return quorle::internal::Access::dispatch(c, quorle::MsgUDPTunnel, voice);
}

TEST(StreamNew, TestModeOpensAndClosesBothDevices) {
  const std::string wav = HeadlessAudio::Setup().DevicePath();
  const std::string raw = capturePath();
  struct Case {
    const char* name;
    std::string input, output;
    const quorle::Sentinel* err;
  };
  const Case cases[] = {
      {"valid devices", "", "", nullptr},
      {"named valid devices", "ALSA Default", "Wave File Writer", nullptr},
      {"bad input", "no such microphone", "", &ErrInputDevice},
      {"bad output", "", "no such speaker", &ErrOutputDevice},
      {"both bad", "no such microphone", "no such speaker", &ErrInputDevice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Stream::New(nullptr, c.input, c.output, true);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, nullptr);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error() == *c.err) << r.error().Message();
      EXPECT_EQ(r.error().Message(), c.err->text);
    }
    EXPECT_FALSE(isOpen(raw)) << "capture device left open";
    EXPECT_FALSE(isOpen(wav, true)) << "playback device left open";
  }

  // The check above can see open devices: a real stream holds both.
  Rig rig;
  auto s = Stream::New(rig.client, "", "", false);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_NE(*s, nullptr);
  EXPECT_TRUE(isOpen(raw));
  EXPECT_TRUE(isOpen(wav, true));
  (*s)->Destroy();
  EXPECT_FALSE(isOpen(raw));
  EXPECT_FALSE(isOpen(wav, true));
}

TEST(StreamNew, BadDeviceNamesFailWithoutATestMode) {
  Rig rig;
  auto in = Stream::New(rig.client, "no such microphone", "", false);
  ASSERT_FALSE(in.has_value());
  EXPECT_TRUE(in.error() == ErrInputDevice);
  auto out = Stream::New(rig.client, "", "no such speaker", false);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error() == ErrOutputDevice);
  EXPECT_FALSE(isOpen(capturePath()));
}

TEST(StreamMicVolume, StartsAtOneAndStaysWithinRange) {
  Rig rig;
  auto s = Stream::New(rig.client, "", "", false);
  ASSERT_TRUE(s.has_value());
  auto& st = **s;
  EXPECT_EQ(st.GetMicVolume(), 1.0f);
  st.SetMicVolume(0.1f, true);
  EXPECT_EQ(st.GetMicVolume(), 1.0f);
  for (int i = 0; i < 10; ++i) {
    st.SetMicVolume(-0.1f, true);
    EXPECT_GE(st.GetMicVolume(), 0.0f);
  }
  EXPECT_EQ(st.GetMicVolume(), 0.0f);
  st.SetMicVolume(-0.1f, true);
  EXPECT_EQ(st.GetMicVolume(), 0.0f);
  st.SetMicVolume(1.5f, false);
  EXPECT_EQ(st.GetMicVolume(), 1.0f);
  st.SetMicVolume(0.25f, false);
  EXPECT_EQ(st.GetMicVolume(), 0.25f);
  st.SetMicVolume(-3.0f, false);
  EXPECT_EQ(st.GetMicVolume(), 0.0f);
}

TEST(StreamCapture, StartAndStopFollowTheStateTable) {
  Rig rig;
  auto s = Stream::New(rig.client, "", "", false);
  ASSERT_TRUE(s.has_value());
  auto& st = **s;
  auto stop = st.StopSource();
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(stop.error() == ErrState);

  ASSERT_TRUE(st.StartSource("").has_value());
  auto again = st.StartSource("");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error() == ErrState);
  EXPECT_TRUE(st.StopSource().has_value());
  // Idle again: a second stop is refused, a new start is allowed at once.
  EXPECT_FALSE(st.StopSource().has_value());
  EXPECT_TRUE(st.StartSource("").has_value());
  EXPECT_TRUE(st.StopSource().has_value());

  st.Destroy();
  auto start = st.StartSource("");
  ASSERT_FALSE(start.has_value());
  EXPECT_TRUE(start.error() == ErrMic);
  auto stopped = st.StopSource();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error() == ErrMic);
  EXPECT_EQ(stopped.error().Message(), "quorleopenal: microphone disconnected or misconfigured");
}

// One second of transmission, at the default frame period and at 20 ms set
// after the stream was made (the capture task then opens the device again
// with the longer frame), with the microphone at full and at half volume.
TEST(StreamCapture, OneSecondTransmissionCarriesTheCapturedTone) {
  struct Case {
    int intervalMs;
    float micVolume;
    bool reopens;
  };
  for (const Case c : {Case{10, 1.0f, false}, Case{20, 0.5f, true}}) {
    SCOPED_TRACE(c.intervalMs);
    HeadlessAudio::Setup().SetCapture(testing::Tone(1000, 3, 16000));
    Rig rig;
    ASSERT_TRUE(rig.withOpus());
    auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);

    auto s = Stream::New(rig.client, "", "", false);
    ASSERT_TRUE(s.has_value());
    rig.config->AudioInterval = std::chrono::milliseconds(c.intervalMs);
    (*s)->SetMicVolume(c.micVolume, false);

    FarEnd far(rig);

    ASSERT_TRUE((*s)->StartSource("").has_value());
    if (c.reopens) {
      // The device is closed and opened again with the longer frame, at a
      // moment the test does not see: transmit until enough frames came
      // instead of for a fixed time.
      EXPECT_TRUE(eventually([&] { return far.Count() >= 20; }, 30s));
    } else {
      std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE((*s)->StopSource().has_value());
    ASSERT_TRUE(eventually([&] { return far.Terminators() > 0; }));
    const auto frames = far.Frames();

    ASSERT_FALSE(frames.empty());
    if (!c.reopens) {
      EXPECT_GE(frames.size(), 85u);
      EXPECT_LE(frames.size(), 110u);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].sequence, static_cast<int64_t>(i));
      EXPECT_EQ(frames[i].final, i + 1 == frames.size()) << i;
    }

    // The frames decode to the tone the capture device read, frame by
    // frame of the period's length, scaled by the microphone volume.
    auto dec = codec->NewDecoder();
    testing::Wav w{2, 48000, {}};
    for (const auto& f : frames) {
      auto pcm = dec->Decode(f.payload, quorle::AudioMaximumFrameSize);
      ASSERT_TRUE(pcm.has_value());
      EXPECT_EQ(pcm->size(), static_cast<size_t>(c.intervalMs) * 48 * 2);
      w.samples.insert(w.samples.end(), pcm->begin(), pcm->end());
    }
    const auto r = testing::MeasureTone(w, 1000);
    EXPECT_GT(r.toneSeconds,
              0.8 * static_cast<double>(frames.size() * static_cast<size_t>(c.intervalMs)) / 1000);
    double energy = 0;
    for (size_t i = w.samples.size() / 4; i < w.samples.size() * 3 / 4; ++i)
      energy += static_cast<double>(w.samples[i]) * w.samples[i];
    const double rms = std::sqrt(energy / static_cast<double>(w.samples.size() / 2));
    EXPECT_NEAR(rms, 16000 * c.micVolume / std::sqrt(2.0), 16000 * c.micVolume * 0.15);
  }
}

class Playback : public ::testing::Test {
 protected:
  void make(int buffers = 16) {
    rig = std::make_unique<Rig>(buffers);
    auto s = Stream::New(rig->client, "", "", false);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    stream = *s;
    stream->setProbe(Probe{{}, [this](Probe::Clock::time_point) { queued.fetch_add(1); }});
  }
  std::shared_ptr<quorle::AudioPacketQueue> speak(const quorle::UserPtr& user) {
    auto q = std::make_shared<quorle::AudioPacketQueue>();
    stream->OnAudioStream(quorle::AudioStreamEvent{rig->client, user, q});
    return q;
  }
  void TearDown() override {
    if (stream) stream->Destroy();
  }

  std::unique_ptr<Rig> rig;
  std::shared_ptr<Stream> stream;
  std::atomic<int> queued{0};
};

TEST_F(Playback, SourceGetsTheUsersGainAndIsReleasedWhenTheQueueEnds) {
  make();
  auto user = std::make_shared<quorle::User>(7);
  user->Volume = 0.25f;
  auto q = speak(user);
  ASSERT_TRUE(q->Send(packetOf(user, testing::Tone(1000, 0.01, 1000, 2))));
  stream->settle();
  const ALuint src = user->AudioSource.load();
  ASSERT_NE(src, 0u);
  EXPECT_TRUE(alIsSource(src));
  ALfloat gain = -1;
  alGetSourcef(src, AL_GAIN, &gain);
  EXPECT_FLOAT_EQ(gain, 0.25f);
  EXPECT_EQ(queued.load(), 1);

  q->Close();
  ASSERT_TRUE(eventually([&] { return user->AudioSource.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return stream->speakers() == 0; }));
  EXPECT_FALSE(alIsSource(src));
}

// Sends samples in 10 ms stereo packets, letting the player take them in
// rounds (the queue holds 32), until it has dealt with the last.
void sendStereo(Stream& stream, const std::shared_ptr<quorle::AudioPacketQueue>& q,
                const quorle::UserPtr& user, const std::vector<int16_t>& samples) {
  int n = 0;
  for (size_t at = 0; at + 960 <= samples.size(); at += 960) {
    ASSERT_TRUE(
        q->Send(packetOf(user, std::vector<int16_t>(samples.begin() + static_cast<ptrdiff_t>(at),
                                                    samples.begin() + static_cast<ptrdiff_t>(at + 960)))));
    if (++n % 16 == 0) stream.settle();
  }
  stream.settle();
  EXPECT_EQ(q->Dropped(), 0u) << "the queue dropped frames: the level measure would miss them";
}

// The program's volume change: SetGain reaches the speaker's source and
// nobody else's, leaves Boost and Volume alone, and the level that lands
// in the output changes with it.
TEST_F(Playback, SetGainChangesTheSpeakersLevel) {
  make();
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  user->Boost = 1;
  auto other = std::make_shared<quorle::User>(2);
  other->Volume = 0.5f;
  EXPECT_FALSE(stream->SetGain(*user, 0.5f)) << "a user who never spoke has no source";
  EXPECT_EQ(stream->Gain(*user), std::nullopt);

  auto q = speak(user);
  auto otherQ = speak(other);
  ASSERT_TRUE(otherQ->Send(packetOf(other, std::vector<int16_t>(960, 0))));
  stream->settle();
  const auto tone = testing::Tone(1000, 0.3, 8000, 2);
  // Counted from once the other's frame is on its source: then each of the
  // user's frames queued counts one.
  ASSERT_TRUE(eventually([&] { return queued.load() >= 1; }));
  const int before = queued.load();
  sendStereo(*stream, q, user, tone);
  const ALuint src = user->AudioSource.load();
  ASSERT_NE(src, 0u);
  EXPECT_EQ(stream->Gain(*user), 1.0f);
  // The first part plays out at full gain before the change.
  const int firstFrames = static_cast<int>(tone.size() / 960);
  ASSERT_TRUE(eventually([&] { return queued.load() >= before + firstFrames && playedOut(src); }, 10s))
      << queued.load() - before << " of " << firstFrames << " frames queued";

  struct Case {
    float set;
    float expect;
  };
  const Case cases[] = {
      {2.0f, 2.0f},
      {0.0f, 0.0f},
      {-1.0f, 0.0f},
      {std::nanf(""), 0.0f},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()},
      {0.25f, 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_TRUE(stream->SetGain(*user, c.set));
    EXPECT_EQ(stream->Gain(*user), c.expect);
  }
  EXPECT_EQ(stream->Gain(*other), 0.5f);
  EXPECT_EQ(user->Volume.load(), 1.0f);
  EXPECT_EQ(user->Boost.load(), 1);
  // 100 ms of silence first, so the two bursts stand apart in the output.
  std::vector<int16_t> second(9600, 0);
  second.insert(second.end(), tone.begin(), tone.end());
  const int beforeSecond = queued.load();
  sendStereo(*stream, q, user, second);
  const int secondFrames = static_cast<int>(second.size() / 960);
  ASSERT_TRUE(eventually([&] { return queued.load() >= beforeSecond + secondFrames && playedOut(src); }, 10s))
      << queued.load() - beforeSecond << " of " << secondFrames << " frames queued";
  stream->Destroy();
  EXPECT_FALSE(stream->SetGain(*user, 1.0f));
  EXPECT_EQ(stream->Gain(*user), std::nullopt);
  stream.reset();

  // Two bursts of the same tone with silence between: the second at a
  // quarter of the first's amplitude.
  ASSERT_TRUE(HeadlessAudio::Setup().WaitWav());
  auto wav = testing::ReadWav(HeadlessAudio::Setup().WavPath());
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->channels, 2);
  constexpr size_t kBlock = 480;  // frames: 10 ms
  // The bursts stand at least 100 ms apart; a shorter silence is a source
  // that ran dry for a moment on a loaded machine, inside one burst.
  constexpr int kQuietBetween = 5;
  std::vector<std::vector<double>> bursts;
  int quietBlocks = kQuietBetween;
  for (size_t at = 0; (at + kBlock) * 2 <= wav->samples.size(); at += kBlock) {
    double energy = 0;
    for (size_t i = at * 2; i < (at + kBlock) * 2; ++i) energy += double(wav->samples[i]) * wav->samples[i];
    const double rms = std::sqrt(energy / (kBlock * 2));
    if (rms < 100) {
      ++quietBlocks;
      continue;
    }
    if (quietBlocks >= kQuietBetween) bursts.emplace_back();
    quietBlocks = 0;
    bursts.back().push_back(rms);
  }
  ASSERT_EQ(bursts.size(), 2u) << "expected two bursts with silence between";
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double loud = median(bursts[0]), quiet = median(bursts[1]);
  EXPECT_NEAR(loud, 8000 / std::sqrt(2.0), 8000 * 0.15);
  EXPECT_NEAR(quiet / loud, 0.25, 0.03);
}

// A gain change that comes while the playback task is giving its source
// back waits for it and then finds no source: it never reaches a deleted
// name, which the next speaker's source may already carry.
TEST_F(Playback, GainChangeDuringTheEndOfASourceFindsNoSource) {
  make();
  std::promise<void> ending;
  std::atomic<bool> setGainReturned{false};
  Probe p;
  p.onSourceEnd = [&] {
    ending.set_value();
    // Long enough for an unguarded SetGain to get through meanwhile.
    const auto until = std::chrono::steady_clock::now() + 300ms;
    while (!setGainReturned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  };
  stream->setProbe(p);
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  auto q = speak(user);
  ASSERT_TRUE(q->Send(packetOf(user, testing::Tone(1000, 0.01, 1000, 2))));
  stream->settle();
  ASSERT_EQ(stream->Gain(*user), 1.0f);
  q->Close();
  ASSERT_EQ(ending.get_future().wait_for(5s), std::future_status::ready);
  const bool had = stream->SetGain(*user, 0.5f);
  setGainReturned = true;
  EXPECT_FALSE(had) << "SetGain used a source that was being deleted";
  EXPECT_EQ(user->AudioSource.load(), 0u);
  EXPECT_EQ(stream->Gain(*user), std::nullopt);
}

TEST_F(Playback, PoolOfAtLeast64DropsWhenFullAndAcceptsAgainOnceProcessed) {
  struct Case {
    int buffers;
    int pool;
  };
  for (const Case c : {Case{16, 64}, Case{100, 100}}) {
    SCOPED_TRACE(c.buffers);
    queued = 0;
    make(c.buffers);
    auto user = std::make_shared<quorle::User>(1);
    user->Volume = 1.0f;
    auto q = speak(user);
    // 120 ms each. Nothing may finish playing while the pool fills, or its
    // buffer would come back and the count be off; on a loaded or
    // sanitised run filling takes longer than a buffer plays, so the test
    // holds the device (behind the stream's back) once the first is queued.
    const auto long_ = testing::Tone(500, 5759.0 / 48000, 3000);
    ASSERT_TRUE(q->Send(packetOf(user, long_)));
    ASSERT_TRUE(eventually([&] { return queued.load() == 1; }));
    ALCdevice* device = alcGetContextsDevice(alcGetCurrentContext());
    ASSERT_EQ(alcIsExtensionPresent(device, "ALC_SOFT_pause_device"), ALC_TRUE);
    using DeviceFn = void(ALC_APIENTRY*)(ALCdevice*);
    const auto pause = reinterpret_cast<DeviceFn>(alcGetProcAddress(device, "alcDevicePauseSOFT"));
    const auto resume = reinterpret_cast<DeviceFn>(alcGetProcAddress(device, "alcDeviceResumeSOFT"));
    ASSERT_TRUE(pause && resume);
    pause(device);
    // In steps the packet queue holds, so that the pool (not the queue)
    // is what drops.
    for (int i = 1; i < c.pool + 1; ++i) {
      ASSERT_TRUE(q->Send(packetOf(user, long_)));
      if (i % 16 == 15) stream->settle();
    }
    stream->settle();
    EXPECT_EQ(q->Dropped(), 0u);
    const ALuint src = user->AudioSource.load();
    ASSERT_EQ(sourceInt(src, AL_BUFFERS_PROCESSED), 0)
        << "too slow: the first buffer finished before the hold";
    EXPECT_EQ(queued.load(), c.pool) << "the packet beyond the pool was not dropped";
    EXPECT_EQ(sourceInt(src, AL_BUFFERS_QUEUED), c.pool);
    resume(device);

    ASSERT_TRUE(eventually([&] { return sourceInt(src, AL_BUFFERS_PROCESSED) > 0; }));
    ASSERT_TRUE(q->Send(packetOf(user, long_)));
    stream->settle();
    EXPECT_EQ(queued.load(), c.pool + 1) << "not accepted after buffers were processed";
    EXPECT_EQ(sourceInt(src, AL_BUFFERS_PROCESSED), 0) << "processed buffers were not reclaimed";
    stream->Destroy();
    stream.reset();
  }
}

TEST_F(Playback, OversizedAndEmptyFramesAreDropped) {
  make();
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  auto q = speak(user);
  for (size_t n : {size_t{5762}, size_t{0}, size_t{5761}, size_t{5760}, size_t{961}, size_t{480}})
    ASSERT_TRUE(q->Send(packetOf(user, std::vector<int16_t>(n, 100))));
  stream->settle();
  EXPECT_EQ(queued.load(), 3);
}

TEST_F(Playback, SourceThatRanDryStartsAgainWithTheNextPacket) {
  make();
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  auto q = speak(user);
  ASSERT_TRUE(q->Send(packetOf(user, testing::Tone(1000, 0.01, 3000, 2))));
  stream->settle();
  const ALuint src = user->AudioSource.load();
  ASSERT_TRUE(eventually([&] { return queued.load() > 0 && playedOut(src); }, 10s))
      << "first packet did not play out";
  // Over half a second of audio, so that the check below comes well before
  // it could have run out again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q->Send(packetOf(user, testing::Tone(1000, 5759.0 / 48000, 3000))));
  stream->settle();
  EXPECT_EQ(sourceInt(src, AL_SOURCE_STATE), AL_PLAYING);
  EXPECT_EQ(queued.load(), 6);
}

// Nothing playing: the device pauses, so an idle program costs nothing. The
// next packet resumes it; had it not, its source would never get through
// its buffer and the WAV would stay silent.
TEST_F(Playback, DevicePausesWhenIdleAndTheFirstFrameAfterAPauseIsPlayed) {
  make();
  ASSERT_TRUE(eventually([&] { return stream->devicePaused(); })) << "an idle device was not paused";
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  auto q = speak(user);
  ASSERT_TRUE(q->Send(packetOf(user, testing::Tone(1000, 0.01, 8000, 2))));
  ASSERT_TRUE(eventually([&] { return queued.load() == 1; }));
  const ALuint src = user->AudioSource.load();
  ASSERT_NE(src, 0u);
  EXPECT_FALSE(stream->devicePaused());
  ASSERT_TRUE(eventually([&] { return playedOut(src); }, 10s))
      << "the frame after the pause did not play out";
  EXPECT_TRUE(eventually([&] { return stream->devicePaused(); })) << "not paused again once idle";
  stream->Destroy();
  stream.reset();

  ASSERT_TRUE(HeadlessAudio::Setup().WaitWav());
  auto wav = testing::ReadWav(HeadlessAudio::Setup().WavPath());
  ASSERT_TRUE(wav.has_value());
  size_t loud = 0;
  for (int16_t v : wav->samples) loud += std::abs(v) > 4000 ? 1 : 0;
  // 480 stereo sample pairs of a sine at 8000; about two thirds of them
  // above half of it.
  EXPECT_GT(loud, 300u) << "the first frame after the pause is not in the output";
}

TEST_F(Playback, BoostedLoudSamplesClipInsteadOfWrapping) {
  make();
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  user->Boost = 2;
  auto q = speak(user);
  const auto tone = testing::Tone(1000, 0.3, 20000, 2);
  ASSERT_TRUE(q->Send(packetOf(user, std::vector<int16_t>(tone.begin(), tone.begin() + 960 * 10))));
  for (size_t at = 960 * 10; at + 960 <= tone.size(); at += 960)
    ASSERT_TRUE(
        q->Send(packetOf(user, std::vector<int16_t>(tone.begin() + static_cast<ptrdiff_t>(at),
                                                    tone.begin() + static_cast<ptrdiff_t>(at + 960)))));
  stream->settle();
  const ALuint src = user->AudioSource.load();
  ASSERT_TRUE(eventually([&] { return queued.load() > 0 && playedOut(src); }, 10s));
  stream->Destroy();
  stream.reset();

  // Wrapped samples jump between the rails (about 65,000) at every peak; a
  // 1 kHz sine, clipped or not, never moves more than a few thousand per
  // sample. A source that ran dry for a moment on a loaded machine leaves a
  // gap, which jumps by at most full scale (32,767) into and out of it.
  ASSERT_TRUE(HeadlessAudio::Setup().WaitWav());
  auto wav = testing::ReadWav(HeadlessAudio::Setup().WavPath());
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->channels, 2);
  size_t jumps = 0, loud = 0;
  int peak = 0;
  for (size_t i = 0; i + 2 < wav->samples.size(); i += 2) {
    const int v = wav->samples[i], next = wav->samples[i + 2];
    peak = std::max(peak, v);
    if (std::abs(v) > 30000) ++loud;
    if (std::abs(next - v) > 40000) ++jumps;
  }
  EXPECT_EQ(jumps, 0u);
  EXPECT_GE(peak, 32000) << "boost was not applied";
  EXPECT_GT(loud, 2000u) << "boosted peaks should sit at full scale";
}

TEST_F(Playback, SpeakLeaveReturn300TimesLeavesNoThreadsOrSources) {
  make();
  const size_t threadsBefore = threadCount();
  const auto frame = testing::Tone(1000, 0.01, 1000, 2);
  std::vector<ALuint> seen;
  for (int i = 0; i < 300; ++i) {
    // Someone who comes back is a new user record.
    auto user = std::make_shared<quorle::User>(static_cast<uint32_t>(100 + i));
    user->Volume = 1.0f;
    auto q = speak(user);
    ASSERT_TRUE(q->Send(packetOf(user, frame)));
    stream->settle();
    ASSERT_NE(user->AudioSource.load(), 0u) << "no source at round " << i;
    q->Close();
    ASSERT_TRUE(eventually([&] { return user->AudioSource.load() == 0; })) << "round " << i;
  }
  EXPECT_TRUE(eventually([&] { return stream->speakers() == 0; }));
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }))
      << threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_EQ(queued.load(), 300);

  // All of OpenAL Soft's sources are free again.
  EXPECT_EQ(testing::FreeSources(), 256u);
}

// A crowd larger than a context's sources: the stream holds at most
// kMaxSources at once and leaves OpenAL the rest. Once all of a context's
// 256 voices had been in use, OpenAL Soft doubled its voice array (17 MB)
// and kept it for the life of the context, so memory never came back after
// a crowd had spoken.
TEST_F(Playback, CrowdHoldsNoMoreThanItsShareOfSources) {
  make();
  const size_t free = testing::FreeSources(1024);
  ASSERT_GT(free, Stream::kMaxSources);
  const auto frame = testing::Tone(1000, 0.01, 1000, 2);
  std::vector<quorle::UserPtr> users;
  std::vector<std::shared_ptr<quorle::AudioPacketQueue>> queues;
  auto crowd = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      auto user = std::make_shared<quorle::User>(static_cast<uint32_t>(100 + users.size()));
      user->Volume = 1.0f;
      queues.push_back(speak(user));
      ASSERT_TRUE(queues.back()->Send(packetOf(user, frame)));
      users.push_back(std::move(user));
    }
    stream->settle();
  };
  auto held = [&] {
    return static_cast<size_t>(std::count_if(
        users.begin(), users.end(), [](const quorle::UserPtr& u) { return u->AudioSource.load() != 0; }));
  };
  // As many as the stream's share, each played out, so all are quiet.
  crowd(Stream::kMaxSources);
  ASSERT_TRUE(eventually([&] { return queued.load() == static_cast<int>(Stream::kMaxSources); }, 20s))
      << queued.load();
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(users.begin(), users.end(), [](const quorle::UserPtr& u) {
          const ALuint src = u->AudioSource.load();
          return src != 0 && playedOut(src);
        });
      },
      20s));
  // Those beyond it take the sources of the quiet ones heard longest ago,
  // not the ones OpenAL still has.
  crowd(45);
  EXPECT_TRUE(eventually([&] { return queued.load() == static_cast<int>(users.size()); }, 20s))
      << queued.load() << " of " << users.size() << " frames played";
  EXPECT_EQ(held(), Stream::kMaxSources);
  EXPECT_TRUE(std::none_of(users.begin(), users.begin() + 45, [](const quorle::UserPtr& u) {
    return u->AudioSource.load() != 0;
  })) << "the first to speak did not give up their sources";
  EXPECT_EQ(testing::FreeSources(1024), free - Stream::kMaxSources);
  // Many sources going at once takes a while: deleting one that played waits
  // for the device's mixer.
  for (auto& q : queues) q->Close();
  EXPECT_TRUE(eventually([&] { return stream->speakers() == 0; }, 20s));
  EXPECT_EQ(testing::FreeSources(1024), free);
}

// The same, driven through the library: the server announces the user, the
// user speaks, the server removes the user; the library ends the queue.
TEST_F(Playback, UsersWhoLeaveTheServerGiveBackTheirPlayback) {
  make();
  auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
  ASSERT_NE(codec, nullptr);
  quorle::internal::state(*rig->client).audioCodec = codec;
  stream->AttachStream(rig->client);
  auto encoded = [&] {
    auto enc = codec->NewEncoder();
    const auto tone = testing::Tone(1000, 0.01, 8000);
    return *enc->Encode(tone, 480, 40);
  }();
  auto run = [&](uint16_t type, const google::protobuf::MessageLite& m) {
    return dispatchMessage(*rig->client, type, m);
  };
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  ASSERT_TRUE(run(quorle::MsgChannelState, root).has_value());

  const size_t threadsBefore = threadCount();
  for (uint32_t i = 0; i < 300; ++i) {
    const uint32_t session = 1000 + i;
    MumbleProto::UserState join;
    join.set_session(session);
    join.set_name("dora");
    ASSERT_TRUE(run(quorle::MsgUserState, join).has_value());
    auto user = rig->client->Users.at(session);
    user->Volume = 1.0f;

    ASSERT_TRUE(tunnelVoice(*rig->client, session, encoded).has_value()) << "round " << i;
    ASSERT_TRUE(eventually([&] { return queued.load() == static_cast<int>(i + 1); })) << "round " << i;
    ASSERT_NE(user->AudioSource.load(), 0u);

    MumbleProto::UserRemove leave;
    leave.set_session(session);
    ASSERT_TRUE(run(quorle::MsgUserRemove, leave).has_value());
    ASSERT_TRUE(eventually([&] { return user->AudioSource.load() == 0; })) << "round " << i;
  }
  EXPECT_TRUE(eventually([&] { return stream->speakers() == 0; }));
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }))
      << threadCount() << " threads, " << threadsBefore << " before";
}

// Detached (the program's deafen), the stream hears nobody: the speaker's
// playback ends and later packets never reach it, until it attaches again.
TEST_F(Playback, DetachedStreamPlaysNothingUntilAttachedAgain) {
  make();
  auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
  ASSERT_NE(codec, nullptr);
  quorle::internal::state(*rig->client).audioCodec = codec;
  auto enc = codec->NewEncoder();
  const auto encoded = *enc->Encode(testing::Tone(1000, 0.01, 8000), 480, 40);
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  ASSERT_TRUE(dispatchMessage(*rig->client, quorle::MsgChannelState, root).has_value());
  MumbleProto::UserState join;
  join.set_session(5);
  join.set_name("dora");
  ASSERT_TRUE(dispatchMessage(*rig->client, quorle::MsgUserState, join).has_value());
  auto user = rig->client->Users.at(5);
  user->Volume = 1.0f;

  stream->AttachStream(rig->client);
  ASSERT_TRUE(tunnelVoice(*rig->client, 5, encoded).has_value());
  ASSERT_TRUE(eventually([&] { return queued.load() == 1; }));
  stream->DetachStream();
  EXPECT_TRUE(eventually([&] { return user->AudioSource.load() == 0 && stream->speakers() == 0; }))
      << "the speaker's playback outlived the detach";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tunnelVoice(*rig->client, 5, encoded).has_value());
  stream->settle();
  EXPECT_EQ(queued.load(), 1) << "a detached stream played a packet";
  EXPECT_EQ(stream->speakers(), 0u);

  stream->AttachStream(rig->client);
  ASSERT_TRUE(tunnelVoice(*rig->client, 5, encoded).has_value());
  EXPECT_TRUE(eventually([&] { return queued.load() == 2; })) << "attached again, the stream stayed deaf";
}

// A session that ends (the connection drops) ends every speaker's playback.
TEST_F(Playback, EndOfSessionGivesBackEveryPlayback) {
  make();
  auto codec = quorle::getAudioCodec(quorle::audioCodecIDOpus);
  ASSERT_NE(codec, nullptr);
  quorle::internal::state(*rig->client).audioCodec = codec;
  stream->AttachStream(rig->client);
  const auto frame = *codec->NewEncoder()->Encode(testing::Tone(1000, 0.01, 8000), 480, 40);

  quorle::Conn server(std::move(rig->far));
  auto send = [&](uint16_t type, const google::protobuf::MessageLite& m) {
    const std::string bytes = m.SerializeAsString();
    ASSERT_TRUE(
        server.WritePacket(type, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  };
  quorle::internal::Access::startReadTask(*rig->client);
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  send(quorle::MsgChannelState, root);
  const uint32_t sessions[] = {5, 6, 7};
  for (uint32_t session : sessions) {
    MumbleProto::UserState u;
    u.set_session(session);
    u.set_name(fmt::format("u{}", session));
    send(quorle::MsgUserState, u);
  }
  std::vector<quorle::UserPtr> users;
  ASSERT_TRUE(eventually([&] {
    bool all = true;
    rig->client->Do([&] { all = rig->client->Users.size() == 3; });
    return all;
  }));
  rig->client->Do([&] {
    for (uint32_t session : sessions) users.push_back(rig->client->Users.at(session));
  });
  for (uint32_t session : sessions) {
    std::vector<uint8_t> voice(16);
    size_t n = 0;
    voice[n++] = 0x80;
    n += quorle::varint::Encode(std::span(voice).subspan(n), session);
    n += quorle::varint::Encode(std::span(voice).subspan(n), 0);
    n += quorle::varint::Encode(std::span(voice).subspan(n), static_cast<int64_t>(frame.size()));
    voice.resize(n);
    voice.insert(voice.end(), frame.begin(), frame.end());
    ASSERT_TRUE(server.WritePacket(quorle::MsgUDPTunnel, voice));
  }
  ASSERT_TRUE(eventually([&] { return queued.load() == 3; }));
  for (const auto& u : users) EXPECT_NE(u->AudioSource.load(), 0u);
  EXPECT_EQ(stream->speakers(), 3u);

  server.Close();
  for (const auto& u : users) EXPECT_TRUE(eventually([&] { return u->AudioSource.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return stream->speakers() == 0; }));
}

// A newer stream makes its context current; the older one's playback tasks
// still work on their own context, not on the newer stream's.
TEST_F(Playback, OlderStreamKeepsPlayingOnItsOwnContext) {
  make();
  Rig rig2;
  auto newer = Stream::New(rig2.client, "", "", false);
  ASSERT_TRUE(newer.has_value());
  std::atomic<int> queued2{0};
  (*newer)->setProbe(Probe{{}, [&](Probe::Clock::time_point) { queued2.fetch_add(1); }});
  const auto tone = testing::Tone(1000, 0.01, 1000, 2);

  // Three speakers on the older stream, one on the newer.
  std::vector<quorle::UserPtr> olderUsers;
  std::vector<std::shared_ptr<quorle::AudioPacketQueue>> olderQueues;
  for (uint32_t i = 1; i <= 3; ++i) {
    auto u = std::make_shared<quorle::User>(i);
    u->Volume = 1.0f;
    auto q = speak(u);
    ASSERT_TRUE(q->Send(packetOf(u, tone)));
    stream->settle();
    olderUsers.push_back(u);
    olderQueues.push_back(q);
  }
  auto newerUser = std::make_shared<quorle::User>(9);
  newerUser->Volume = 1.0f;
  auto q2 = std::make_shared<quorle::AudioPacketQueue>();
  (*newer)->OnAudioStream(quorle::AudioStreamEvent{rig2.client, newerUser, q2});
  ASSERT_TRUE(q2->Send(packetOf(newerUser, tone)));
  (*newer)->settle();
  EXPECT_EQ(queued.load(), 3);
  EXPECT_EQ(queued2.load(), 1);

  // Source names belong to a context. Had the older tasks used the current
  // (newer) context, it would hold four sources.
  ALuint highest = 0;
  for (const auto& u : olderUsers) highest = std::max(highest, u->AudioSource.load());
  const ALuint newerSrc = newerUser->AudioSource.load();
  ASSERT_NE(newerSrc, 0u);
  ASSERT_GT(highest, newerSrc);
  EXPECT_TRUE(alIsSource(newerSrc));
  EXPECT_FALSE(alIsSource(highest)) << "the older stream played on the newer context";

  (*newer)->Destroy();
  ASSERT_TRUE(olderQueues[0]->Send(packetOf(olderUsers[0], tone)));
  stream->settle();
  EXPECT_EQ(queued.load(), 4) << "the older stream stopped playing when the newer one went";
  for (auto& q : olderQueues) q->Close();
  for (const auto& u : olderUsers) EXPECT_TRUE(eventually([&] { return u->AudioSource.load() == 0; }));
}

// With every OpenAL source taken, a new speaker cannot play, but its packets
// are still taken so that the read task never waits on it.
TEST_F(Playback, SpeakerWithoutASourceIsDrained) {
  make();
  testing::HeldSources taken(1024);
  ASSERT_GT(taken.size(), 0u);
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  auto q = speak(user);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q->Send(packetOf(user, testing::Tone(1000, 0.01, 1000, 2))));
  stream->settle();
  EXPECT_EQ(user->AudioSource.load(), 0u);
  EXPECT_EQ(queued.load(), 0);
  EXPECT_EQ(q->Size(), 0u) << "the packets of a speaker without a source were left in the queue";
  q->Close();
  EXPECT_TRUE(eventually([&] { return stream->speakers() == 0; }));
  taken.Release();

  // Once sources are free again, the next speaker plays.
  auto next = std::make_shared<quorle::User>(2);
  next->Volume = 1.0f;
  auto q2 = speak(next);
  ASSERT_TRUE(q2->Send(packetOf(next, testing::Tone(1000, 0.01, 1000, 2))));
  stream->settle();
  EXPECT_NE(next->AudioSource.load(), 0u);
  EXPECT_EQ(queued.load(), 1);
}

// Everyone who spoke keeps a source until they leave, and a context makes a
// fixed number: with none left, a new speaker takes the source of the quiet
// speaker heard longest ago, who gets one back the same way on speaking
// again.
TEST_F(Playback, WithNoSourceLeftANewSpeakerTakesTheQuietestOnesSource) {
  make();
  auto user = [](uint32_t session) {
    auto u = std::make_shared<quorle::User>(session);
    u->Volume = 0.5f;
    return u;
  };
  auto a = user(1), b = user(2), c = user(3);
  std::shared_ptr<quorle::AudioPacketQueue> qa, qb, qc;
  auto say = [&](const quorle::UserPtr& u, const std::shared_ptr<quorle::AudioPacketQueue>& q) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(q->Send(packetOf(u, testing::Tone(1000, 0.01, 1000, 2))));
    stream->settle();
  };
  auto stopped = [](const quorle::UserPtr& u) {
    return eventually([&] {
      const ALuint src = u->AudioSource.load();
      return src != 0 && sourceInt(src, AL_SOURCE_STATE) != AL_PLAYING;
    });
  };
  // Leaves the stream two sources.
  const size_t free = testing::FreeSources(1024);
  ASSERT_GT(free, 2u);
  testing::HeldSources taken(free - 2);
  ASSERT_EQ(testing::FreeSources(1024), 2u);

  // The library makes a speaker's queue with their first packet.
  qa = speak(a);
  say(a, qa);
  ASSERT_TRUE(stopped(a));
  qb = speak(b);
  say(b, qb);
  ASSERT_TRUE(stopped(b));
  EXPECT_EQ(testing::FreeSources(1024), 0u);
  const ALuint fromA = a->AudioSource.load();

  // c finds none free: a, heard before b, gives up its source.
  const int before = queued.load();
  qc = speak(c);
  say(c, qc);
  EXPECT_EQ(a->AudioSource.load(), 0u);
  EXPECT_FALSE(stream->Gain(*a).has_value());
  EXPECT_NE(b->AudioSource.load(), 0u);
  ASSERT_NE(c->AudioSource.load(), 0u);
  EXPECT_EQ(stream->Gain(*c), 0.5f) << "the new source has the user's gain";
  EXPECT_EQ(queued.load(), before + 2) << "c's frames were played";
  EXPECT_FALSE(alIsSource(fromA) && fromA != c->AudioSource.load()) << "a's source was not let go";
  ASSERT_TRUE(stopped(c));

  // a speaks again and gets b's, now the one heard longest ago.
  say(a, qa);
  EXPECT_NE(a->AudioSource.load(), 0u);
  EXPECT_EQ(b->AudioSource.load(), 0u);
  EXPECT_NE(c->AudioSource.load(), 0u);
  EXPECT_EQ(queued.load(), before + 4);
  EXPECT_EQ(stream->speakers(), 3u);

  // Everything is given back when they leave.
  for (auto* q : {&qa, &qb, &qc}) (*q)->Close();
  EXPECT_TRUE(eventually([&] { return stream->speakers() == 0; }));
  taken.Release();
  EXPECT_EQ(testing::FreeSources(1024), free);
}

TEST_F(Playback, DestroyEndsPlaybackTasksAndRefusesNewOnes) {
  make();
  auto user = std::make_shared<quorle::User>(1);
  user->Volume = 1.0f;
  auto q = speak(user);
  ASSERT_TRUE(q->Send(packetOf(user, testing::Tone(1000, 0.01, 1000, 2))));
  stream->Destroy();
  EXPECT_EQ(user->AudioSource.load(), 0u);
  EXPECT_FALSE(q->Send(packetOf(user, testing::Tone(1000, 0.01, 1000, 2)))) << "queue should be ended";
  auto late = speak(user);
  EXPECT_TRUE(late->Closed());
}

// The voice observer: what the program's talking mark follows. One call per
// change, never per packet; on in the round that takes the first packet, off
// no sooner than voiceHold after the last, at once when the queue ends or
// the stream stops.
TEST_F(Playback, VoiceObserverToldOncePerChangeAndOffAfterTheHold) {
  make();
  struct Told {
    uint32_t session;
    bool playing;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::vector<Told> told;
  stream->SetVoiceObserver([&](const quorle::UserPtr& u, bool playing) {
    std::lock_guard lk(mu);
    told.push_back({u->Session, playing, std::chrono::steady_clock::now()});
  });
  auto toldCopy = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  auto a = std::make_shared<quorle::User>(1), b = std::make_shared<quorle::User>(2);
  a->Volume = b->Volume = 1.0f;
  auto qa = speak(a), qb = speak(b);

  // Half a second of packets 10 ms apart, with one gap shorter than the hold.
  std::chrono::steady_clock::time_point lastSent;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(qa->Send(packetOf(a, testing::Tone(1000, 0.01, 1000, 2))));
    lastSent = std::chrono::steady_clock::now();
    if (i == 0) {
      stream->settle();
      auto t = toldCopy();
      ASSERT_EQ(t.size(), 1u) << "the round that took the first packet did not tell it";
      EXPECT_TRUE(t[0].playing);
    }
    std::this_thread::sleep_for(i == 25 ? Stream::voiceHold / 4 : 10ms);
  }
  ASSERT_TRUE(eventually([&] { return toldCopy().size() == 2; }, 5s));
  auto t = toldCopy();
  EXPECT_EQ(t[1].session, 1u);
  EXPECT_FALSE(t[1].playing);
  EXPECT_GE(t[1].at - lastSent, Stream::voiceHold) << "told ended before the hold had passed";

  // A gap longer than the hold is an end and a new beginning.
  ASSERT_TRUE(qb->Send(packetOf(b, testing::Tone(1000, 0.01, 1000, 2))));
  ASSERT_TRUE(eventually([&] { return toldCopy().size() == 4; }, 5s));
  ASSERT_TRUE(qb->Send(packetOf(b, testing::Tone(1000, 0.01, 1000, 2))));
  ASSERT_TRUE(eventually([&] { return toldCopy().size() == 5; }, 5s));
  // The queue's end tells the end at once, without waiting for the hold.
  qb->Close();
  ASSERT_TRUE(eventually([&] { return toldCopy().size() == 6; }, 5s));
  t = toldCopy();
  const std::vector<std::pair<uint32_t, bool>> want = {{1, true},  {1, false}, {2, true},
                                                       {2, false}, {2, true},  {2, false}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t[i].session, want[i].first) << i;
    EXPECT_EQ(t[i].playing, want[i].second) << i;
  }
  EXPECT_LT(t[5].at - t[4].at, Stream::voiceHold) << "the end of the queue waited for the hold";

  // Stopping the stream ends a voice still playing.
  ASSERT_TRUE(qa->Send(packetOf(a, testing::Tone(1000, 0.01, 1000, 2))));
  ASSERT_TRUE(eventually([&] { return toldCopy().size() == 7; }, 5s));
  stream->Destroy();
  t = toldCopy();
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[7].session, 1u);
  EXPECT_FALSE(t[7].playing);
}

}  // namespace
}  // namespace quorleopenal

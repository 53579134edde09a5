// Figures of the capture path, in one run (the machine is shared, so the
// CPU figures are also given as ratios to a baseline measured in the same
// run: Opus encoding of the same audio alone on one thread):
//   - the pipeline alone (noise suppression, automatic gain, speech
//     detection) on one thread, per second of audio;
//   - whole-process CPU per second with the stream open and push-to-talk
//     released (nothing captured), with voice activation running its
//     pipeline over speech and pauses, and with continuous sending through
//     the pipeline, each through the headless capture device into an
//     in-memory connection;
//   - the detection delay (speech onset to the first frame sent, the
//     pre-roll counted as zero) and the hold as measured (the last loud
//     block to the frame that ends the transmission), over spoken sentences.
//
//   capture_bench [SECONDS]   (length of each CPU run, default 10)
#include <fmt/core.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture_rig.h"
#include "opus/codec.h"
#include "quorleopenal/capture.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "quorleopenal/testing/signals.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quorleopenal::CapturePipeline;
using quorleopenal::CaptureSettings;
using quorleopenal::kBlockSamples;
using quorleopenal::Stream;
using quorleopenal::Transmit;
using quorleopenal::VoiceGate;
namespace sig = quorleopenal::testing;

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return tv(r.ru_utime) + tv(r.ru_stime);
}

CaptureSettings everyStage() {
  CaptureSettings s;
  s.noiseSuppression = true;
  s.automaticGain = true;
  s.voiceDetection = true;
  return s;
}

// Spoken sentences, each followed by a pause longer than the hold, over
// quiet room noise, for at least the given length.
std::vector<int16_t> speechWithPauses(double seconds) {
  const char* sentences[] = {"Hello there, can you hear me?", "The quick brown fox jumps over the lazy dog.",
                             "Let us meet again tomorrow at noon."};
  std::vector<int16_t> clean = sig::Silence(0.5);
  for (size_t i = 0; static_cast<double>(clean.size()) < seconds * 48000; ++i) {
    sig::Append(clean, sig::AtActiveLevel(sig::Speech(sentences[i % 3]), -22));
    sig::Append(clean, sig::Silence(1.0));
  }
  return sig::Mix(clean, sig::WhiteNoise(static_cast<double>(clean.size()) / 48000, -60));
}

// CPU seconds per second of audio of f run over every 10 ms frame.
template <class F>
double perAudioSecond(const std::vector<int16_t>& audio, F&& f) {
  const double t0 = threadCpuSeconds();
  for (size_t at = 0; at + kBlockSamples <= audio.size(); at += kBlockSamples)
    f(std::span(audio).subspan(at, kBlockSamples));
  return (threadCpuSeconds() - t0) / (static_cast<double>(audio.size()) / 48000);
}

// Whole-process CPU per wall second while the stream does what start
// makes it do (nothing, for push-to-talk released).
double streamRun(const std::vector<int16_t>& capture, double seconds, const CaptureSettings& s,
                 std::optional<Transmit> how, size_t* framesSent) {
  sig::HeadlessAudio::Setup().SetCapture(capture);
  sig::Rig rig;
  if (!rig.withOpus()) std::exit(1);
  auto made = Stream::New(rig.client, "", "", false);
  if (!made) {
    fmt::print(stderr, "stream: {}\n", made.error().Message());
    std::exit(1);
  }
  auto stream = *made;
  stream->SetCaptureSettings(s);
  sig::FarEnd far(rig);
  // Past the device's start and the player's pause.
  std::this_thread::sleep_for(700ms);
  const double c0 = processCpuSeconds();
  const auto t0 = Clock::now();
  if (how) (void)stream->StartSource("", *how);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = processCpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (how) (void)stream->StopSource();
  stream->Destroy();
  if (framesSent) *framesSent = far.Count();
  return cpu / wall;
}

struct Timing {
  std::vector<double> delayMs, rawDelayMs, holdMs;
};

// The capture task's decisions, replayed over the signal: for each
// utterance (blocks above -50 dBFS, pauses within the hold joined), where
// the transmission started and ended.
Timing detectionAndHold(const std::vector<int16_t>& audio, const CaptureSettings& s) {
  auto p = CapturePipeline::New(s);
  if (!p) std::exit(1);
  VoiceGate gate(quorleopenal::HoldFrames(s.hold, kBlockSamples));
  const auto levels = sig::BlockLevels(audio);
  std::vector<int16_t> work(audio);
  std::vector<size_t> starts, ends;
  for (size_t i = 0; i < levels.size(); ++i) {
    const auto r = (*p)->Process(std::span(work).subspan(i * kBlockSamples, kBlockSamples), gate.Sending());
    const auto step = gate.Next(r.speech);
    if (step == VoiceGate::Step::Start) starts.push_back(i);
    if (step == VoiceGate::Step::SendLast) ends.push_back(i);
  }
  const size_t holdBlocks = static_cast<size_t>(quorleopenal::HoldFrames(s.hold, kBlockSamples));
  struct Utterance {
    size_t first, last;
  };
  std::vector<Utterance> us;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] <= -50) continue;
    if (!us.empty() && i - us.back().last <= holdBlocks)
      us.back().last = i;
    else
      us.push_back({i, i});
  }
  Timing t;
  const size_t preRoll = static_cast<size_t>(s.preRollFrames);
  for (const auto& u : us) {
    // The transmission that covers the utterance's start.
    auto it = std::find_if(starts.begin(), starts.end(), [&](size_t st) { return st + 20 >= u.first; });
    if (it == starts.end()) continue;
    const double raw = (static_cast<double>(*it) - static_cast<double>(u.first)) * 10;
    t.rawDelayMs.push_back(raw);
    t.delayMs.push_back(std::max(0.0, raw - static_cast<double>(preRoll) * 10));
    auto e = std::find_if(ends.begin(), ends.end(), [&](size_t en) { return en >= u.last; });
    if (e != ends.end()) t.holdMs.push_back((static_cast<double>(*e) - static_cast<double>(u.last)) * 10);
  }
  return t;
}

void printSpread(const char* what, std::vector<double> v) {
  if (v.empty()) {
    fmt::print("{:<60} none\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  fmt::print("{:<60} median {:>6.1f} ms   min {:>6.1f}   max {:>6.1f}   (n={})\n", what, v[v.size() / 2],
             v.front(), v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  // The WAV is never read here, so the writer writes it itself.
  sig::HeadlessAudio::Setup("", false);
  quorle::opus::Register();
  fmt::print("capture_bench: headless OpenAL Soft (the ALSA test microphone), {} s CPU runs\n", seconds);

  const auto audio = speechWithPauses(seconds + 3);
  quorle::opus::Encoder enc;
  const double encode = perAudioSecond(audio, [&](std::span<const int16_t> f) {
    if (!enc.Encode(f, kBlockSamples, 1000)) std::abort();
  });
  auto pipeline = CapturePipeline::New(everyStage());
  if (!pipeline) std::abort();
  std::vector<int16_t> frame(kBlockSamples);
  const double pipe = perAudioSecond(audio, [&](std::span<const int16_t> f) {
    std::copy(f.begin(), f.end(), frame.begin());
    (void)(*pipeline)->Process(frame, false);
  });
  fmt::print("{:<60} {:>7.3f} % of a core\n", "baseline: Opus encoding alone, one thread", encode * 100);
  fmt::print("{:<60} {:>7.3f} % of a core   {:>6.2f} x baseline\n",
             "the pipeline alone (every stage), one thread", pipe * 100, pipe / encode);

  size_t sent = 0;
  const double idle = streamRun(audio, seconds, everyStage(), std::nullopt, &sent);
  fmt::print("{:<60} {:>7.3f} % of a core   {:>6.2f} x baseline   ({} frames sent)\n",
             "push-to-talk released: stream open, whole process", idle * 100, idle / encode, sent);
  const double vad = streamRun(audio, seconds, everyStage(), Transmit::OnVoice, &sent);
  fmt::print("{:<60} {:>7.3f} % of a core   {:>6.2f} x baseline   ({} frames sent)\n",
             "voice activation with the pipeline, whole process", vad * 100, vad / encode, sent);
  const double cont = streamRun(audio, seconds, everyStage(), Transmit::Always, &sent);
  fmt::print("{:<60} {:>7.3f} % of a core   {:>6.2f} x baseline   ({} frames sent)\n",
             "continuous with the pipeline, whole process", cont * 100, cont / encode, sent);
  const double plain = streamRun(audio, seconds, CaptureSettings{}, Transmit::Always, &sent);
  fmt::print("{:<60} {:>7.3f} % of a core   {:>6.2f} x baseline   ({} frames sent)\n",
             "continuous, every stage off, whole process", plain * 100, plain / encode, sent);
  fmt::print("{:<60} {:>7.3f} % of a core\n", "the pipeline beyond encoding (continuous, on minus off)",
             (cont - plain) * 100);

  const auto t = detectionAndHold(audio, everyStage());
  printSpread("detection delay, pre-roll counted as zero", t.delayMs);
  printSpread("detection delay without the pre-roll", t.rawDelayMs);
  printSpread("hold as measured (last loud block to the terminator's frame)", t.holdMs);
  return 0;
}

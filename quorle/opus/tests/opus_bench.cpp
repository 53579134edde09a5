// Cost of the voice codec as the library sees it: one 10 ms mono frame
// encoded with the default 40-byte budget, one such packet decoded to stereo.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "Mumble.pb.h"
#include "opus/codec.h"
#include "quorle/audiolisteners.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorle/varint/varint.h"
#include "testing/memstream.h"

namespace {

using namespace quorle;

std::vector<AudioBuffer> speechLikeFrames(int count) {
  // A tone with a wandering pitch and some noise keeps the encoder busy the
  // way a voice does; silence would flatter it.
  std::mt19937 rng(1);
  std::normal_distribution<double> n(0, 1500);
  std::vector<AudioBuffer> frames;
  double phase = 0;
  for (int f = 0; f < count; ++f) {
    AudioBuffer b(AudioDefaultFrameSize);
    const double freq = 180 + 120 * std::sin(f * 0.05);
    for (auto& s : b) {
      phase += 2 * std::numbers::pi * freq / AudioSampleRate;
      const double v = 9000 * std::sin(phase) + 3000 * std::sin(3 * phase) + n(rng);
      s = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    frames.push_back(std::move(b));
  }
  return frames;
}

void BM_Encode10msMono(benchmark::State& state) {
  opus::Register();
  auto enc = getAudioCodec(audioCodecIDOpus)->NewEncoder();
  const auto frames = speechLikeFrames(500);
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto out = enc->Encode(frames[i], AudioDefaultFrameSize, AudioDefaultDataBytes);
    bytes += out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
    i = (i + 1) % frames.size();
  }
  state.counters["bytes/frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Encode10msMono);

void BM_Decode10msToStereo(benchmark::State& state) {
  opus::Register();
  auto codec = getAudioCodec(audioCodecIDOpus);
  auto enc = codec->NewEncoder();
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& f : speechLikeFrames(500))
    packets.push_back(*enc->Encode(f, AudioDefaultFrameSize, AudioDefaultDataBytes));
  auto dec = codec->NewDecoder();
  size_t i = 0;
  for (auto _ : state) {
    auto pcm = dec->Decode(packets[i], AudioMaximumFrameSize);
    benchmark::DoNotOptimize(pcm);
    i = (i + 1) % packets.size();
  }
}
BENCHMARK(BM_Decode10msToStereo);

// A listener whose consumer takes each packet as soon as it is handed over,
// as a playback task does.
class Drain final : public AudioListener {
 public:
  void OnAudioStream(const AudioStreamEvent& e) override {
    tasks_.emplace_back([q = e.C] {
      while (auto p = q->Recv()) benchmark::DoNotOptimize(p);
    });
  }
  std::vector<std::jthread> tasks_;
};

// The whole receive path of one voice frame on the read task: varints, user
// lookup, Opus decode, the packet record and the hand-over to a consumer.
void BM_IncomingVoicePacket(benchmark::State& state) {
  opus::Register();
  auto config = NewConfig();
  auto drain = std::make_shared<Drain>();
  // Without a listener the figure is the parse, decode and record alone;
  // the difference is the hand-over to the consumer task.
  const bool handOver = state.range(0) != 0;
  std::shared_ptr<Detacher> reg;
  if (handOver) reg = config->AttachAudio(drain);
  auto [a, b] = MemoryPipe();
  auto client = quorle::internal::Access::newClient(config, std::move(a));
  auto feed = [&](uint16_t type, const google::protobuf::MessageLite& m) {
    const std::string bytes = m.SerializeAsString();
    (void)quorle::internal::Access::dispatch(
        *client, type, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  };
  MumbleProto::ChannelState ch;
  ch.set_channel_id(0);
  feed(MsgChannelState, ch);
  MumbleProto::UserState us;
  us.set_session(1);
  us.set_channel_id(0);
  us.set_name("speaker");
  feed(MsgUserState, us);
  MumbleProto::CodecVersion cv;
  cv.set_alpha(0);
  cv.set_beta(0);
  cv.set_prefer_alpha(true);
  cv.set_opus(true);
  feed(MsgCodecVersion, cv);

  auto enc = getAudioCodec(audioCodecIDOpus)->NewEncoder();
  std::vector<std::vector<uint8_t>> packets;
  uint8_t seq = 0;
  for (const auto& f : speechLikeFrames(500)) {
    auto data = *enc->Encode(f, AudioDefaultFrameSize, AudioDefaultDataBytes);
    std::vector<uint8_t> p{0x80, 0x01, static_cast<uint8_t>(seq++ & 0x7F)};
    uint8_t len[10];
    const size_t n = varint::Encode(len, static_cast<int64_t>(data.size()));
    p.insert(p.end(), len, len + n);
    p.insert(p.end(), data.begin(), data.end());
    packets.push_back(std::move(p));
  }
  size_t i = 0, failed = 0;
  for (auto _ : state) {
    if (!quorle::internal::Access::dispatch(*client, MsgUDPTunnel, packets[i])) ++failed;
    i = (i + 1) % packets.size();
  }
  if (failed != 0) state.SkipWithError("voice packets were rejected");
  if (reg) reg->Detach();
  drain->tasks_.clear();
  client->Conn->Close();
}
BENCHMARK(BM_IncomingVoicePacket)->ArgName("handover")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

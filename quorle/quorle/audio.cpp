// Voice out: the encoder task of each transmission and the frame encoder.

#include <algorithm>
#include <array>

#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/voicepacket.h"
#include "quorle/internal/writeaudio.h"
#include "quorle/voicetarget.h"

namespace quorle {

namespace {

class resetAfter {
 public:
  resetAfter(AudioEncoder& e, bool on) : e_(e), on_(on) {}
  ~resetAfter() {
    if (on_) e_.Reset();
  }
  resetAfter(const resetAfter&) = delete;
  resetAfter& operator=(const resetAfter&) = delete;

 private:
  AudioEncoder& e_;
  bool on_;
};
}  // namespace

Status writeAudio(const AudioBuffer& frame, Client& client, int64_t seq, bool final) {
  // Held for the whole frame: a codec announcement replacing the client's
  // encoder meanwhile does not free this one under us.
  const std::shared_ptr<AudioEncoder> encoder = client.AudioEncoder();
  if (!encoder) return {};
  resetAfter reset(*encoder, final);
  // A field set in the codec: cheap enough to do for every frame, and a
  // replaced encoder gets it with its first.
  (void)encoder->SetExpectedLoss(client.ExpectedVoiceLoss());
  const int64_t budget = std::min(client.Config->AudioDataBytes.load(), kMaxVoicePayload);
  auto encoded = encoder->Encode(frame, static_cast<int>(frame.size()),
                                 static_cast<int>(std::max<int64_t>(budget, INT32_MIN)));
  if (!encoded) return Fail(encoded.error());
  uint8_t target = 0;
  if (auto t = client.VoiceTarget()) {
    if (t->ID >= 32) return Fail(ErrVoiceTargetRange);
    target = static_cast<uint8_t>(t->ID);
  }
  // By datagram once the transport works, else through the tunnel; never
  // both, or the server would switch this client back to the tunnel. A
  // transmission that began in the tunnel stays there: one that moved to
  // datagrams half-way (the first ping came back meanwhile) was lost at the
  // server, a short one right after connecting as a whole. One that began by
  // datagram falls back to the tunnel as soon as datagrams stop working.
  auto& st = internal::state(client);
  auto& udp = st.udp;
  if (seq == 0) st.transmissionInTunnel = !udp.UseUDP();
  if (!st.transmissionInTunnel && udp.UseUDP()) {
    std::array<uint8_t, kMaxVoicePacket> packet;
    const size_t n = EncodeVoicePacket(packet, audioCodecIDOpus, target, seq, final, *encoded, std::nullopt,
                                       std::nullopt, std::nullopt);
    if (n != 0 && udp.SendVoice(std::span(packet).first(n))) return {};
  }
  return client.Conn->WriteAudio(audioCodecIDOpus, target, seq, final, *encoded);
}

void Client::awaitEndedTransmission() {
  std::shared_ptr<Latch> end;
  {
    std::lock_guard lk(encoderTasksMu_);
    const auto queue = lastEncoderQueue_.lock();
    // One still open goes on; waiting for it would wait for the producer.
    if (queue && !queue->Closed()) return;
    end = lastEncoderEnd_;
  }
  // The task sends its last frame one period after the queue closed. A
  // connection that stopped taking writes is not waited for long.
  if (end) (void)end->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
}

std::shared_ptr<AudioOutgoingQueue> Client::AudioOutgoing() {
  auto queue = std::make_shared<AudioOutgoingQueue>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(encoderTasksMu_);
  if (encodersClosed_) {
    // After Close no task starts: the producer's first Send fails.
    queue->Close();
    return queue;
  }
  // Join the tasks of transmissions that have ended; each is on its way out.
  for (size_t i = 0; i < encoderTasks_.size();) {
    if (encoderTaskDone_[i]->load()) {
      encoderTasks_[i].join();
      encoderTasks_.erase(encoderTasks_.begin() + static_cast<long>(i));
      encoderTaskDone_.erase(encoderTaskDone_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  // One encoder state serves one transmission at a time: a new one starts
  // encoding only once the previous task has sent its last frame and reset
  // the encoder (a slow connection can hold that frame a while).
  std::shared_ptr<Latch> previous = std::move(lastEncoderEnd_);
  auto end = std::make_shared<Latch>();
  lastEncoderEnd_ = end;
  lastEncoderQueue_ = queue;
  encoderTasks_.emplace_back([this, queue, done, previous, end](std::stop_token st) {
    // Every frame is sent one period late: only when the next one arrives
    // (or the queue closes) is it known whether it was the last.
    std::optional<AudioBuffer> held = queue->RecvStoppable(st);
    if (held && previous && !previous->Wait(st)) held.reset();
    int64_t seq = 0;
    while (held) {
      std::optional<AudioBuffer> next = queue->RecvStoppable(st);
      if (!next) {
        // A stop means the client is going away; its connection is closed.
        if (!st.stop_requested()) (void)writeAudio(*held, *this, seq, true);
        break;
      }
      // A frame that fails to encode or to send is lost; the sequence goes on.
      (void)writeAudio(*held, *this, seq, false);
      seq = nextAudioSequence(seq);
      held = std::move(next);
    }
    // A producer still sending after a stop must not wait for a taker.
    queue->Close();
    end->Close();
    done->store(true);
  });
  encoderTaskDone_.push_back(std::move(done));
  return queue;
}

}  // namespace quorle

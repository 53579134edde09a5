#pragma once
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "quorle/bounds.h"
#include "quorle/chan.h"
#include "quorle/channel.h"
#include "quorle/config.h"
#include "quorle/conn.h"
#include "quorle/event.h"
#include "quorle/internal/rpwmutex.h"
#include "quorle/message.h"
#include "quorle/permission.h"
#include "quorle/reject.h"
#include "quorle/tls.h"
#include "quorle/user.h"

namespace quorle {

enum State : int32_t {
  StateDisconnected = 0,
  StateConnected = 1,
  StateSynced = 2,
};

using AudioOutgoingQueue = Chan<AudioBuffer>;

// One session with one server.
class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Mirrored state: read inside Do or from a listener.
  UserPtr Self;
  std::shared_ptr<quorle::Config> Config;
  std::unique_ptr<quorle::Conn> Conn;
  quorle::Users Users;
  quorle::Channels Channels;
  std::unordered_map<std::string, std::shared_ptr<ContextAction>> ContextActions;
  // What the bounds left out (see bounds.h).
  DroppedCounts Dropped;

  quorle::State State() const { return static_cast<quorle::State>(state_.load()); }
  // Asks the session to end and returns at once; the read task finishes it
  // (OnDisconnect) on its own.
  Status Disconnect();
  // Ends the session for good and waits for it: disconnects if still
  // connected, then joins the read task (so OnDisconnect has run), the ping
  // task and every encoder task. Once it returns nothing of the client runs
  // and the owner may let it go; a later AudioOutgoing gets a closed queue.
  // Calling it again, or after the server hung up, is fine. Refused, rather
  // than waiting for ever, on the client's own read task (in a listener)
  // and inside this client's Do, which holds off the read task.
  Status Close();
  void Do(const std::function<void()>& f);
  void Send(const Message& m);

  // The outgoing encoder; replaced by the read task, read by the encoder task.
  std::shared_ptr<quorle::AudioEncoder> AudioEncoder() const { return audioEncoder_.load(); }
  void setAudioEncoder(std::shared_ptr<quorle::AudioEncoder> e) { audioEncoder_.store(std::move(e)); }
  // The voice target used for sending, or empty.
  std::shared_ptr<quorle::VoiceTarget> VoiceTarget() const { return voiceTarget_.load(); }
  void SetVoiceTarget(std::shared_ptr<quorle::VoiceTarget> t) { voiceTarget_.store(std::move(t)); }

  // Starts a transmission: send frames on the queue, close it to end.
  std::shared_ptr<AudioOutgoingQueue> AudioOutgoing();

  // Request operations of Client; the answers arrive
  // as a UserListEvent and a BanListEvent.
  void RequestUserList();
  void RequestBanList();

  // ---- internal (handlers, tests) ----
  std::unordered_map<uint32_t, Permission> permissions;
  std::shared_ptr<ACL> tmpACL;
  std::shared_ptr<AudioCodec> audioCodec;
  // Sessions of the users holding a decoder, least recent speaker first
  // (read task only).
  std::deque<uint32_t> decoderSessions;
  rpwMutex volatile_;
  Chan<RejectError> connect;
  Latch end;
  std::atomic<int64_t> disconnectType{DisconnectError.value};
  std::atomic<uint32_t> tcpPacketsReceived{0};
  std::array<float, 12> tcpPingTimes{};
  // Pings counted into tcpPingTimes, held at 13 once the window is full
  // (read task only).
  size_t tcpPingFill = 0;
  std::atomic<uint32_t> tcpPingAvg{0};
  std::atomic<uint32_t> tcpPingVar{0};
  std::atomic<int32_t> state_{StateConnected};
  std::atomic<bool> syncedOnce{false};
  // Raised (under the audio listener list's lock) when the session's voice
  // queues are ended; no queue is made for this client after that.
  mutable std::atomic<bool> voiceEnded{false};

  float PingAverage() const;
  float PingVariance() const;

  // A client over an established stream, without a handshake: used by the
  // dialer and by tests that drive the read loop directly.
  static std::shared_ptr<Client> newClient(std::shared_ptr<quorle::Config> config,
                                           std::unique_ptr<Stream> stream);
  void startReadTask();
  void startPingTask();
  // Runs one frame through the dispatch table (the read loop's body).
  Status dispatch(uint16_t type, std::span<const uint8_t> payload);
  // Runs the read loop on the calling thread until the stream fails.
  void readRoutine();

 private:
  Client() = default;
  void pingRoutine(std::stop_token st);
  void finishSession(const std::shared_ptr<Client>& self, std::string cause);
  friend Result<std::shared_ptr<Client>> DialWithDialer(const Dialer&, const std::shared_ptr<quorle::Config>&,
                                                        const TLSConfig&);
  // Closes the connection and waits for the read and ping tasks (failed dial).
  void abandon();

  std::atomic<std::shared_ptr<quorle::AudioEncoder>> audioEncoder_;
  std::atomic<std::shared_ptr<quorle::VoiceTarget>> voiceTarget_;
  std::jthread readTask_;
  // Set by the read task itself, so that Close can tell it is on it.
  std::atomic<std::thread::id> readTaskID_{};
  std::jthread pingTask_;
  // Serialises Close (joining a task from two threads at once is a race).
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  std::mutex encoderTasksMu_;
  bool encodersClosed_ = false;  // guarded by encoderTasksMu_: Close has joined them
  std::vector<std::jthread> encoderTasks_;
  // Raised by each encoder task as it ends, index for index with
  // encoderTasks_, so that finished ones can be joined and dropped.
  std::vector<std::shared_ptr<std::atomic<bool>>> encoderTaskDone_;
  // Closed when the latest encoder task has sent its last frame.
  std::shared_ptr<Latch> lastEncoderEnd_;
};

Result<std::shared_ptr<Client>> DialWithDialer(const Dialer& dialer, const std::shared_ptr<Config>& config,
                                               const TLSConfig& tls);

}  // namespace quorle

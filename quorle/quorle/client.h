#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/locked.h"
#include "quorle/bounds.h"
#include "quorle/chan.h"
#include "quorle/channel.h"
#include "quorle/config.h"
#include "quorle/conn.h"
#include "quorle/event.h"
#include "quorle/message.h"
#include "quorle/permission.h"
#include "quorle/reject.h"
#include "quorle/tls.h"
#include "quorle/transport.h"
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

  quorle::State State() const;
  // Asks the session to end and returns: after the frames still queued for
  // the writer have gone out, or 200 ms at most. The read task finishes the
  // session (OnDisconnect) on its own.
  Status Disconnect();
  // Ends the session for good and waits for it: disconnects if still
  // connected, then joins the read task (so OnDisconnect has run), the ping
  // task, the datagram task and every encoder task. Once it returns nothing of the client runs
  // and the owner may let it go; a later AudioOutgoing gets a closed queue.
  // Calling it again, or after the server hung up, is fine. Refused, rather
  // than waiting for ever, on the client's own read or datagram task (in a
  // listener) and inside this client's Do, which holds off the read task.
  Status Close();
  void Do(const std::function<void()>& f);
  void Send(const Message& m);

  // The outgoing encoder; replaced by the read task, read by the encoder task.
  std::shared_ptr<quorle::AudioEncoder> AudioEncoder() const { return audioEncoder_.load(); }
  // The voice target used for sending, or empty.
  std::shared_ptr<quorle::VoiceTarget> VoiceTarget() const { return voiceTarget_.load(); }
  void SetVoiceTarget(std::shared_ptr<quorle::VoiceTarget> t) { voiceTarget_.store(std::move(t)); }

  // The share of our voice packets the network is expected to lose (0 to
  // 100; outside that, held to it), from the loss the server reports for
  // them; every frame encoded from then on carries redundancy sized for it.
  // Any thread.
  void SetExpectedVoiceLoss(int percent) { expectedVoiceLoss_.store(std::clamp(percent, 0, 100)); }
  int ExpectedVoiceLoss() const { return expectedVoiceLoss_.load(); }

  // Starts a transmission: send frames on the queue, close it to end.
  std::shared_ptr<AudioOutgoingQueue> AudioOutgoing();

  // Request operations of Client; the answers arrive
  // as a UserListEvent and a BanListEvent.
  void RequestUserList();
  void RequestBanList();

  float PingAverage() const;
  float PingVariance() const;

  // Which way our voice goes now (datagrams once a UDP ping came back, the
  // tunnel before that, when UDP stops working, or with ForceTunnel).
  VoiceTransport Transport() const;
  // The UDP round trip in milliseconds (0 before the first ping came back).
  float UDPPingAverage() const;
  float UDPPingVariance() const;
  // The share of our datagrams the server counted lost, 0..1, over the
  // session (0 before its first report).
  float VoiceLoss() const;
  // Everything the datagram transport counted. Safe from any thread.
  quorle::DatagramFigures DatagramFigures() const;

 private:
  friend struct internal::Access;
  Client();
  // A client over an established stream, without a handshake (the dialer,
  // and tests through internal::Access).
  static std::shared_ptr<Client> newClient(std::shared_ptr<quorle::Config> config,
                                           std::unique_ptr<Stream> stream);
  void startReadTask();
  void startPingTask();
  void startDatagramTask();
  Status dispatch(uint16_t type, std::span<const uint8_t> payload);
  void readRoutine();
  // Replaces the outgoing encoder (the codec negotiation).
  void setAudioEncoder(std::shared_ptr<quorle::AudioEncoder> e);
  void pingRoutine(std::stop_token st);
  void finishSession(const std::shared_ptr<Client>& self, std::string cause);
  friend Result<std::shared_ptr<Client>> DialWithDialer(const Dialer&, const std::shared_ptr<quorle::Config>&,
                                                        const TLSConfig&);
  // Closes the connection and waits for the read and ping tasks (failed dial).
  void abandon();

  // The session's internal state (internal/client_state.h): the permission
  // cache, the state lock, the dial's hand-over, the ping figures, ...
  // Declared first of the private members, so it outlives the tasks' handles.
  std::unique_ptr<internal::ClientState> internal_;
  base::Locked<std::shared_ptr<quorle::AudioEncoder>> audioEncoder_;
  base::Locked<std::shared_ptr<quorle::VoiceTarget>> voiceTarget_;
  std::atomic<int> expectedVoiceLoss_{0};
  std::jthread readTask_;
  // Set by the read task itself, so that Close can tell it is on it.
  std::atomic<std::thread::id> readTaskID_{};
  std::jthread pingTask_;
  // Reads the datagram socket and sends the UDP pings; started by the first
  // CryptSetup on the read task, joined by Close.
  std::jthread udpTask_;
  std::atomic<std::thread::id> udpTaskID_{};
  // Serialises Close (joining a task from two threads at once is a race).
  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  std::mutex encoderTasksMu_;
  bool encodersClosed_ = false;  // guarded by encoderTasksMu_: Close has joined them
  std::vector<std::jthread> encoderTasks_;
  // Raised by each encoder task as it ends, index for index with
  // encoderTasks_, so that finished ones can be joined and dropped.
  std::vector<std::shared_ptr<std::atomic<bool>>> encoderTaskDone_;
  // Closed when the latest encoder task has sent its last frame; its queue.
  std::shared_ptr<Latch> lastEncoderEnd_;
  std::weak_ptr<AudioOutgoingQueue> lastEncoderQueue_;
  // Waits (briefly) until a transmission that its producer has ended has
  // sent its last frame.
  void awaitEndedTransmission();
};

Result<std::shared_ptr<Client>> DialWithDialer(const Dialer& dialer, const std::shared_ptr<Config>& config,
                                               const TLSConfig& tls);

}  // namespace quorle

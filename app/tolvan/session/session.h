#pragma once
// The session: the current Client, its audio Stream and the reconnection
// task, owned here privately (nothing else assigns them), with the library's
// listener that turns each event into a finished value on the read task.
//
// Threads. Everything but the listener and the reconnection task runs on
// the loop's thread. The listener (listener.h) runs on the read task of a
// client and hands its updates to the loop through the poster; the
// reconnection task only dials and posts what it got.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorle/client.h"
#include "quorle/config.h"
#include "quorle/listeners.h"
#include "quorle/tls.h"
#include "tolvan/session/gate.h"
#include "tolvan/session/listener.h"
#include "tolvan/session/reconnect.h"
#include "tolvan/session/talking.h"
#include "tolvan/session/trust.h"
#include "tolvan/session/update.h"

namespace quorleopenal {
class Stream;
}

namespace tolvan {

// Time limits of a dial, and the pause between reconnection attempts. The
// limits keep a server that accepts and then says nothing from freezing the
// screen; tests shorten them.
struct DialLimits {
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds SyncTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ReconnectInterval = std::chrono::seconds(15);
};

// The updates posted to the loop and not shown yet, in bytes: the read task
// waits (Take) while they pass the budget, so a flood of big messages or of
// changes is held back in the socket rather than in the loop's queue (5,000
// messages of 64 KiB took 280 MB there). The loop gives the bytes back once
// it has shown an update.
class UpdateFlow {
 public:
  static constexpr size_t kBudget = size_t{2} << 20;
  // On the read task: waits for room (at most a second), takes the update's share.
  size_t Take(const SessionUpdate& update);
  // On the loop, after the update.
  void Give(size_t cost);
  // Closed: nobody waits (shutdown, or a client being replaced).
  void Open(bool open);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t inFlight_ = 0;
  bool open_ = true;
};

// What the session shows; called on the loop's thread. The screen
// implements it.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // A finished value about the current connection, after the session did
  // its own part (a new connection adopted, an ended one's stream dropped).
  virtual void OnSessionUpdate(const SessionUpdate& update) = 0;
  // The first dial met a certificate nobody vouches for: the lines that
  // show it, the last one being the question.
  virtual void OnSessionAsk(const std::vector<std::string>& lines) = 0;
  // The failure step: the program ends with this message.
  virtual void OnSessionFailed(const std::string& message) = 0;
  // A connection and its audio stream are up (Connected() holds).
  virtual void OnSessionStream() = 0;
  // Who is talking changed (Talking()); at most a few times a second.
  virtual void OnSessionTalking() = 0;
};

class Session {
 public:
  // What start-up prepared for the session.
  struct Settings {
    std::shared_ptr<quorle::Config> Config;
    std::string Address;
    quorle::TLSConfig TLSConfig;
    DialLimits Limits;
  };
  // Runs work on the loop's thread later; callable from any thread.
  using Post = std::function<void(std::function<void()>)>;

  // The configuration and the runner (may be null) outlive the session.
  Session(Settings settings, config::Config& userConfig, NotifyRunner* notifier, Post post,
          SessionEvents& events);
  ~Session();  // Shutdown()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The first connection: attaches the listeners, pins what the file pins
  // for the address, checks that the devices open, dials.
  void start();
  // The first dial, on a task of its own: says "Connecting to ..." at once
  // and returns; the outcome comes back to the loop (the failure step, the
  // certificate question, or the connection with its audio stream). Quitting
  // cancels it. The reconnection task dials on its own.
  void connect();
  // The user quits: a disconnection seen afterwards starts no reconnection.
  void Quit();
  // Stops the reconnection task, disconnects and closes the client, destroys
  // the stream, and takes the listener out of the list. Bounded in time by
  // the dial limits; also after the loop has ended.
  void Shutdown();

  // ---- trust on first use ----
  bool TrustPending() const { return trustQuestion_.has_value(); }
  // Pins the certificate in question for the address, in the configuration
  // (the caller saves it) and for the next dials; returns the line that says
  // so. The caller dials.
  std::string PinCertificate();
  // Drops the question; returns the error the program ends with.
  std::string RefuseCertificate();
  // The question again, for an answer that was neither yes nor no.
  std::string TrustQuestionAgain() const;

  // ---- the own user's mute and deafen, kept across connections ----
  bool SelfMuted() const { return selfMuted_; }
  bool SelfDeafened() const { return selfDeafened_; }
  // Sent to the server while connected, and again on every new connection.
  void SetSelfMuted(bool muted);
  // Deafened, nobody is played (the stream leaves the voice path) and the
  // own user is muted too, as the server keeps it; undeafened, the mute is
  // as it was before.
  void SetSelfDeafened(bool deafened);
  // Dials again now: a connection that is up is ended first (its end starts
  // the redial), a reconnection that waits stops waiting. False while a
  // certificate question waits.
  bool Reconnect();

  // ---- who is talking ----
  // The sessions whose voice plays now, and the own user's while
  // transmitting; shared with the tree's lines, changed on the loop only.
  std::shared_ptr<const std::unordered_set<uint32_t>> Talking() const { return talking_; }
  void SetOwnTalking(bool talking);

  // ---- what the loop reads ----
  // The current client: none until the first connection, then the latest
  // one (an ended client stays until the next connection, so the tree keeps
  // showing the last known state).
  const quorle::ClientPtr& Client() const { return client_; }
  const std::shared_ptr<quorleopenal::Stream>& Stream() const { return stream_; }
  bool Connected() const { return connected_; }
  // The first dial (or the one after a pinned certificate) is under way:
  // its outcome has not come back to the loop yet.
  bool Dialling() const { return dialling_; }
  // Certificate checks are off altogether.
  bool Insecure() const { return tlsConfig_.InsecureSkipVerify; }
  // The longest message the current connection's server takes, as it
  // announced it (none: not announced; 0: no limit).
  std::optional<int64_t> MessageLimit() const {
    if (!client_ || messageLimit_.first.lock() != client_) return std::nullopt;
    return messageLimit_.second;
  }
  // The address dialled ("host:port").
  const std::string& Address() const { return address_; }

 private:
  // A dial with the limits that the stop token ends at once (quitting).
  static quorle::Result<quorle::ClientPtr> dial(const std::shared_ptr<quorle::Config>& config,
                                                const quorle::TLSConfig& tls, const DialLimits& limits,
                                                std::stop_token cancel);
  // The first dial's outcome, on the loop.
  void firstDialDone(quorle::Result<quorle::ClientPtr> client);
  // The failed dial's text for an output line or the failure step.
  static std::string dialErrorText(const quorle::Error& err, const quorle::TLSConfig& tls);
  // The dial succeeded: the client becomes current and gets its stream.
  bool connected(const quorle::ClientPtr& client);
  // An update from the read task, on the loop.
  void apply(const quorle::ClientPtr& client, const SessionUpdate& update);
  // Starts the reconnection task unless one runs: the first attempt after
  // `pause`, the next ones after the policy's pauses.
  void startReconnect(std::chrono::nanoseconds pause);
  void reconnectLoop(const std::stop_token& stop, const std::shared_ptr<quorle::Config>& config,
                     const quorle::TLSConfig& tls, const DialLimits& limits, std::atomic<bool>& done,
                     std::chrono::nanoseconds pause);
  // The connection ended: destroy the stream (its capture with it), so the
  // next connection's devices are the only ones open.
  void dropStream();
  // Makes client the current one; a different previous client is closed.
  void adopt(quorle::ClientPtr client);
  // The own user of the current client, or null.
  quorle::UserPtr self() const;
  // The own mute and deafen as the server should have them, sent.
  void sendSelfState(bool deafChanged);
  // A batch of talking changes from the relay, on the loop.
  void applyTalking(uint64_t generation, const TalkingRelay::Batch& batch);

  std::shared_ptr<quorle::Config> config_;
  std::string address_;
  quorle::TLSConfig tlsConfig_;
  DialLimits limits_;
  config::Config& userConfig_;
  Post post_;
  SessionEvents& events_;

  quorle::ClientPtr client_;
  std::shared_ptr<quorleopenal::Stream> stream_;
  bool connected_ = false;
  // The welcome text of the connection being adopted, until its "connect"
  // notification has run (once the stream is there).
  std::optional<std::string> connectWelcome_;
  bool dialling_ = false;
  bool quitting_ = false;
  std::optional<TrustQuestion> trustQuestion_;
  // The announced message limit and the client that announced it.
  std::pair<std::weak_ptr<quorle::Client>, int64_t> messageLimit_{};
  bool selfMuted_ = false;
  bool selfDeafened_ = false;
  bool mutedBeforeDeaf_ = false;
  // Counts streams, so that talking changes of an old one are dropped.
  uint64_t streamGeneration_ = 0;
  std::shared_ptr<std::unordered_set<uint32_t>> talking_ = std::make_shared<std::unordered_set<uint32_t>>();

  UpdateFlow flow_;
  Listener listener_;
  std::shared_ptr<ListenerGate> gate_;
  TalkingRelay talkingRelay_;
  std::shared_ptr<quorle::Detacher> bitrateLink_;
  std::shared_ptr<quorle::Detacher> listenerLink_;
  bool shutDown_ = false;
  // The reconnection task's pause, which a stop request ends at once.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::atomic<bool> redialNow_{false};
  std::shared_ptr<std::atomic<bool>> reconnectDone_;
  // The reconnection task's pauses; guarded by waitMu_ (the task asks it
  // after each failed dial, the loop after each session).
  ReconnectPolicy policy_;
  std::chrono::steady_clock::time_point connectedAt_{};
  std::jthread reconnect_;
  // The first dial (and one after a pinned certificate), off the loop so
  // the screen answers meanwhile.
  std::jthread firstDial_;
};

}  // namespace tolvan

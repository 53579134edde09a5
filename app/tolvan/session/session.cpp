#include "tolvan/session/session.h"

#include "config/user_config.h"
#include "quorleopenal/stream.h"
#include "quorleutil/autobitrate.h"
#include "tolvan/io/profile.h"
#include "tolvan/text/lines.h"

namespace tolvan {

Session::Session(Settings settings, config::Config& userConfig, NotifyRunner* notifier, Post post,
                 SessionEvents& events)
    : config_(std::move(settings.Config)),
      address_(std::move(settings.Address)),
      tlsConfig_(std::move(settings.TLSConfig)),
      limits_(settings.Limits),
      userConfig_(userConfig),
      post_(std::move(post)),
      events_(events),
      listener_(userConfig, notifier,
                [this](quorle::ClientPtr client, SessionUpdate update) {
                  const size_t cost = flow_.Take(update);
                  // Held by a pointer: the posted work is copied around, the
                  // update need not be.
                  post_([this, cost, client = std::move(client),
                         update = std::make_shared<const SessionUpdate>(std::move(update))] {
                    apply(client, *update);
                    flow_.Give(cost);
                  });
                }),
      gate_(std::make_shared<ListenerGate>(listener_)),
      talkingRelay_([this](uint64_t generation, TalkingRelay::Batch batch) {
        post_([this, generation, batch = std::make_shared<const TalkingRelay::Batch>(std::move(batch))] {
          applyTalking(generation, *batch);
        });
      }),
      policy_(limits_.ReconnectInterval) {}

Session::~Session() { Shutdown(); }

void Session::start() {
  if (!bitrateLink_) {
    bitrateLink_ = config_->Attach(quorleutil::AutoBitrate());
    listenerLink_ = config_->Attach(gate_);
  }
  config_->Address = address_;
  // A pinned certificate is the one accepted for this server, whoever signed
  // it (unless verification is off altogether).
  tlsConfig_.PinnedSHA256 = userConfig_.ServerPin(address_);
  auto check =
      quorleopenal::Stream::New(nullptr, userConfig_.GetInputDevice(), userConfig_.GetOutputDevice(), true);
  if (!check) {
    events_.OnSessionFailed(check.error().Message());
    return;
  }
  connect();
}

quorle::Result<quorle::ClientPtr> Session::dial(const std::shared_ptr<quorle::Config>& config,
                                                const quorle::TLSConfig& tls, const DialLimits& limits,
                                                std::stop_token cancel) {
  quorle::Dialer dialer;
  dialer.Timeout = limits.ConnectTimeout;
  dialer.SyncTimeout = limits.SyncTimeout;
  dialer.Cancel = std::move(cancel);
  return quorle::DialWithDialer(dialer, config, tls);
}

std::string Session::dialErrorText(const quorle::Error& err, const quorle::TLSConfig& tls) {
  if (classifyDialError(err, tls.PinnedSHA256.has_value()) == TrustOutcome::Changed)
    return CertificateChangedText(*tls.PinnedSHA256, err.AsCertificate()->Certificate.SHA256);
  return quorle::SafeText(err.Message());
}

void Session::connect() {
  dialling_ = true;
  events_.OnSessionUpdate(LineUpdate{ConnectingLine(address_)});
  if (firstDial_.joinable()) firstDial_.join();  // an earlier one has posted its outcome
  firstDial_ =
      std::jthread([this, config = config_, tls = tlsConfig_, limits = limits_](std::stop_token stop) {
        auto client = dial(config, tls, limits, stop);
        if (stop.stop_requested()) {
          // Quitting: nobody takes the outcome; a client that got through
          // anyway ends here.
          if (client) (void)(*client)->Close();
          return;
        }
        post_([this, client = std::make_shared<quorle::Result<quorle::ClientPtr>>(
                         std::move(client))]() mutable { firstDialDone(std::move(*client)); });
      });
}

void Session::firstDialDone(quorle::Result<quorle::ClientPtr> client) {
  dialling_ = false;
  if (quitting_ || shutDown_) {
    if (client) (void)(*client)->Close();
    return;
  }
  if (!client) {
    const quorle::Error& err = client.error();
    if (classifyDialError(err, tlsConfig_.PinnedSHA256.has_value()) == TrustOutcome::Ask) {
      const quorle::CertificateError& c = *err.AsCertificate();
      trustQuestion_ = TrustQuestion{c.Certificate.SHA256, quorle::SafeText(err.Message())};
      events_.OnSessionAsk(TrustQuestionLines(address_, err.Message(), c.Certificate));
      return;
    }
    events_.OnSessionFailed(dialErrorText(err, tlsConfig_));
    return;
  }
  // A connection that ended before the loop took it is handled by its own
  // end (the reconnection); it gets no stream.
  if (*client != client_ && client_) return;
  adopt(*client);
  if ((*client)->State() == quorle::StateDisconnected) return;
  connected(*client);
}

bool Session::connected(const quorle::ClientPtr& client) {
  adopt(client);
  dropStream();
  auto stream =
      quorleopenal::Stream::New(client, userConfig_.GetInputDevice(), userConfig_.GetOutputDevice(), false);
  if (!stream) {
    events_.OnSessionFailed(stream.error().Message());
    return false;
  }
  stream_ = std::move(*stream);
  const uint64_t generation = ++streamGeneration_;
  talking_->clear();
  // The player thread tells the relay, which hands batches to the loop.
  stream_->SetVoiceObserver([relay = &talkingRelay_, generation](const quorle::UserPtr& u, bool on) {
    relay->Tell(generation, u->Session, on);
  });
  // Deafened, the stream stays off the voice path until undeafened.
  if (!selfDeafened_) stream_->AttachStream(client);
  connected_ = true;
  connectedAt_ = std::chrono::steady_clock::now();
  // The own mute and deafen from before (a reconnection keeps them).
  if (selfMuted_ || selfDeafened_) sendSelfState(selfDeafened_);
  events_.OnSessionStream();
  if (connectWelcome_) listener_.notify("connect", "me", *std::exchange(connectWelcome_, std::nullopt));
  return true;
}

void Session::apply(const quorle::ClientPtr& client, const SessionUpdate& update) {
  if (const auto* c = std::get_if<ConnectUpdate>(&update)) {
    adopt(client);
    connectWelcome_ = c->welcome;
    events_.OnSessionUpdate(update);
    return;
  }
  // The server's settings may come before the connection is adopted; they
  // are kept with the client they came from.
  if (const auto* c = std::get_if<ServerConfigUpdate>(&update)) {
    if (c->messageLength) messageLimit_ = {client, *c->messageLength};
    return;
  }
  // Work posted for a client that is no longer the current one (a replaced
  // connection's last events) changes nothing.
  if (client != client_) return;
  if (const auto* d = std::get_if<DisconnectUpdate>(&update)) {
    const bool wasConnected = connected_;
    connected_ = false;
    // The connection's devices go with it (a capture in progress included);
    // the next connection opens its own.
    dropStream();
    // Its socket too, now that its end is known (the mirror stays for the
    // tree until the next connection); its read task is let through as in
    // adopt.
    flow_.Open(false);
    if (client_) (void)client_->Close();
    flow_.Open(true);
    events_.OnSessionUpdate(update);
    if (quitting_) return;
    const auto lasted =
        wasConnected ? std::chrono::steady_clock::now() - connectedAt_ : std::chrono::nanoseconds{};
    std::chrono::nanoseconds pause;
    {
      std::lock_guard lk(waitMu_);
      pause = policy_.AfterSession(d->end, lasted);
    }
    startReconnect(pause);
    return;
  }
  events_.OnSessionUpdate(update);
}

void Session::startReconnect(std::chrono::nanoseconds pause) {
  if (shutDown_) return;
  if (reconnect_.joinable()) {
    if (!reconnectDone_->load()) return;  // one is running
    reconnect_.join();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  reconnectDone_ = done;
  // The task gets its own copies: the session's fields stay the loop's.
  reconnect_ =
      std::jthread([this, done, config = config_, tls = tlsConfig_, limits = limits_,
                    pause](std::stop_token stop) { reconnectLoop(stop, config, tls, limits, *done, pause); });
}

void Session::reconnectLoop(const std::stop_token& stop, const std::shared_ptr<quorle::Config>& config,
                            const quorle::TLSConfig& tls, const DialLimits& limits, std::atomic<bool>& done,
                            std::chrono::nanoseconds pause) {
  // After a ban the same refusal is said once, not at every attempt.
  bool banned;
  {
    std::lock_guard lk(waitMu_);
    banned = policy_.Banned();
  }
  std::string lastLine;
  for (;;) {
    if (pause.count() > 0) {
      std::unique_lock lk(waitMu_);
      // A reconnect command ends the pause at once.
      waitCv_.wait_for(lk, stop, pause, [this] { return redialNow_.exchange(false); });
    }
    if (stop.stop_requested()) break;
    auto client = dial(config, tls, limits, stop);
    if (client) {
      // Marked done before the hand-over: should this connection end before
      // the loop takes it, the loop can start the next task at once.
      done.store(true);
      post_([this, c = std::move(*client)] {
        // A connection that already ended (its end is handled on its own)
        // or was replaced gets no stream.
        if (c != client_ || c->State() == quorle::StateDisconnected) return;
        connected(c);
      });
      return;
    }
    if (stop.stop_requested()) break;
    std::string text = dialErrorText(client.error(), tls);
    if (!banned || text != lastLine) {
      lastLine = text;
      post_([this, text = std::move(text)] { events_.OnSessionUpdate(LineUpdate{text}); });
    }
    std::lock_guard lk(waitMu_);
    pause = policy_.AfterFailedDial();
  }
  done.store(true);
}

void Session::dropStream() {
  talking_->clear();
  if (!stream_) return;
  // Destroy detaches the stream and closes both devices; the capture ends
  // with it, so a transmission cut off by the connection stops here.
  stream_->Destroy();
  stream_.reset();
}

size_t UpdateFlow::Take(const SessionUpdate& update) {
  const size_t cost = std::visit(
      [](const auto& u) {
        // The posted work, the update and its records: about half a kilobyte.
        size_t n = 512;
        if constexpr (requires { u.line; }) n += u.line.size();
        if constexpr (requires { u.lines; })
          for (const auto& l : u.lines) n += l.size();
        return n;
      },
      update);
  std::unique_lock lk(mu_);
  // Bounded, so that nothing the loop might wait for can hang on it: at
  // worst an update waits this long and goes over the budget.
  cv_.wait_for(lk, std::chrono::seconds(1),
               [&] { return !open_ || inFlight_ == 0 || inFlight_ + cost <= kBudget; });
  inFlight_ += cost;
  return cost;
}

void UpdateFlow::Give(size_t cost) {
  {
    std::lock_guard lk(mu_);
    inFlight_ -= std::min(cost, inFlight_);
  }
  cv_.notify_all();
}

void UpdateFlow::Open(bool open) {
  {
    std::lock_guard lk(mu_);
    open_ = open;
  }
  cv_.notify_all();
}

void Session::adopt(quorle::ClientPtr client) {
  if (client == client_) return;
  // The replaced client ended already; Close joins what is left of it, and
  // its error only says that it had ended. Its read task may be waiting for
  // the loop (this one) to take its updates: let it through first.
  flow_.Open(false);
  if (client_) (void)client_->Close();
  flow_.Open(true);
  client_ = std::move(client);
  ProfileWatchClient(client_);
}

quorle::UserPtr Session::self() const {
  quorle::UserPtr self;
  if (client_) client_->Do([&] { self = client_->Self; });
  return self;
}

void Session::sendSelfState(bool deafChanged) {
  if (!connected_) return;
  const quorle::UserPtr me = self();
  if (!me) return;
  // The server mutes whoever deafens, and keeps the mute when they undeafen;
  // an unmute undeafens.
  if (deafChanged) me->SetSelfDeafened(selfDeafened_);
  if (!selfDeafened_) me->SetSelfMuted(selfMuted_);
}

void Session::SetSelfMuted(bool muted) {
  if (selfDeafened_) {
    // Muted already; an unmute also undeafens, as on the server.
    if (!muted) SetSelfDeafened(false);
    if (!muted) SetSelfMuted(false);
    return;
  }
  if (muted == selfMuted_) return;
  selfMuted_ = muted;
  sendSelfState(false);
}

void Session::SetSelfDeafened(bool deafened) {
  if (deafened == selfDeafened_) return;
  if (deafened) {
    mutedBeforeDeaf_ = selfMuted_;
    selfMuted_ = true;
  } else {
    selfMuted_ = mutedBeforeDeaf_;
  }
  selfDeafened_ = deafened;
  if (stream_ && client_) {
    if (deafened)
      stream_->DetachStream();
    else
      stream_->AttachStream(client_);
  }
  sendSelfState(true);
}

bool Session::Reconnect() {
  if (TrustPending() || shutDown_) return false;
  if (connected_ && client_) {
    // Its end starts the reconnection, which dials at once; a client that
    // ended meanwhile is already on that way.
    (void)client_->Disconnect();
    return true;
  }
  if (reconnect_.joinable() && !reconnectDone_->load()) {
    redialNow_.store(true);
    waitCv_.notify_all();
    return true;
  }
  startReconnect(std::chrono::nanoseconds{0});
  return true;
}

void Session::SetOwnTalking(bool talking) {
  const quorle::UserPtr me = self();
  if (!me) return;
  if (talking)
    talking_->insert(me->Session);
  else
    talking_->erase(me->Session);
  events_.OnSessionTalking();
}

void Session::applyTalking(uint64_t generation, const TalkingRelay::Batch& batch) {
  if (generation != streamGeneration_ || !stream_) return;
  for (const auto& [session, on] : batch) {
    if (on)
      talking_->insert(session);
    else
      talking_->erase(session);
  }
  events_.OnSessionTalking();
}

void Session::Quit() {
  quitting_ = true;
  // A client that is gone already has nothing left to say goodbye to.
  if (client_) (void)client_->Disconnect();
}

std::string Session::PinCertificate() {
  const quorle::Fingerprint pin = trustQuestion_->fingerprint;
  trustQuestion_.reset();
  userConfig_.SetServerPin(address_, pin);
  tlsConfig_.PinnedSHA256 = pin;
  return PinnedLine(pin, address_);
}

std::string Session::RefuseCertificate() {
  std::string error = trustQuestion_ ? trustQuestion_->error : std::string();
  trustQuestion_.reset();
  return error;
}

std::string Session::TrustQuestionAgain() const { return TrustQuestionLine(address_); }

void Session::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  // No read task waits for a loop that is over.
  flow_.Open(false);
  // Both dials end at once on the stop (the dial is cancelled).
  if (firstDial_.joinable()) {
    firstDial_.request_stop();
    firstDial_.join();
  }
  if (reconnect_.joinable()) {
    reconnect_.request_stop();
    reconnect_.join();
  }
  // Nothing of the client may run on once the session is over: Close ends
  // the connection and joins its tasks (its error only says it had ended).
  if (client_) (void)client_->Close();
  dropStream();
  gate_->Close();
  if (listenerLink_) listenerLink_->Detach();
  if (bitrateLink_) bitrateLink_->Detach();
}

}  // namespace tolvan

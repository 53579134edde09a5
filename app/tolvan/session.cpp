// Session handling: start, connect, reconnection.
#include "tolvan/session.h"

#include <fmt/format.h>

#include <cstdint>

#include "quorleopenal/stream.h"
#include "quorleutil/autobitrate.h"
#include "tolvan/profile.h"
#include "tolvan/tolvan.h"
#include "tolvan/trust.h"

namespace tolvan {

// ---- the gate ----

template <class F>
void ListenerGate::call(F&& f) {
  std::shared_lock lk(mu_);
  if (app_) f(*app_);
}

void ListenerGate::Close() {
  std::unique_lock lk(mu_);
  app_ = nullptr;
}

void ListenerGate::OnConnect(const quorle::ConnectEvent& e) {
  call([&](Tolvan& a) { a.OnConnect(e); });
}
void ListenerGate::OnDisconnect(const quorle::DisconnectEvent& e) {
  call([&](Tolvan& a) { a.OnDisconnect(e); });
}
void ListenerGate::OnTextMessage(const quorle::TextMessageEvent& e) {
  call([&](Tolvan& a) { a.OnTextMessage(e); });
}
void ListenerGate::OnUserChange(const quorle::UserChangeEvent& e) {
  call([&](Tolvan& a) { a.OnUserChange(e); });
}
void ListenerGate::OnChannelChange(const quorle::ChannelChangeEvent& e) {
  call([&](Tolvan& a) { a.OnChannelChange(e); });
}
void ListenerGate::OnPermissionDenied(const quorle::PermissionDeniedEvent& e) {
  call([&](Tolvan& a) { a.OnPermissionDenied(e); });
}
void ListenerGate::OnUserList(const quorle::UserListEvent& e) {
  call([&](Tolvan& a) { a.OnUserList(e); });
}
void ListenerGate::OnACL(const quorle::ACLEvent& e) {
  call([&](Tolvan& a) { a.OnACL(e); });
}
void ListenerGate::OnBanList(const quorle::BanListEvent& e) {
  call([&](Tolvan& a) { a.OnBanList(e); });
}
void ListenerGate::OnContextActionChange(const quorle::ContextActionChangeEvent& e) {
  call([&](Tolvan& a) { a.OnContextActionChange(e); });
}
void ListenerGate::OnServerConfig(const quorle::ServerConfigEvent& e) {
  call([&](Tolvan& a) { a.OnServerConfig(e); });
}

// ---- the session ----

Session::Session(Tolvan& app) : app_(app), gate_(std::make_shared<ListenerGate>(app)) {}

Session::~Session() { Shutdown(); }

void Session::attach() {
  if (bitrateLink_) return;
  bitrateLink_ = app_.Config->Attach(quorleutil::AutoBitrate());
  appLink_ = app_.Config->Attach(gate_);
}

quorle::Result<quorle::ClientPtr> Session::dial(const std::shared_ptr<quorle::Config>& config,
                                                const quorle::TLSConfig& tls, const DialLimits& limits) {
  quorle::Dialer dialer;
  dialer.Timeout = limits.ConnectTimeout;
  dialer.SyncTimeout = limits.SyncTimeout;
  return quorle::DialWithDialer(dialer, config, tls);
}

bool Session::connect(bool reconnect) {
  auto client = dial(app_.Config, app_.TLSConfig, app_.Limits);
  if (!client) {
    const quorle::Error& err = client.error();
    std::string text = SafeText(err.Message());
    switch (classifyDialError(err, app_.TLSConfig.PinnedSHA256.has_value())) {
      case TrustOutcome::Ask:
        if (!reconnect) {
          app_.askTrust(err);
          return false;
        }
        break;
      case TrustOutcome::Changed:
        text = certificateChangedText(*app_.TLSConfig.PinnedSHA256, err.AsCertificate()->Certificate.SHA256);
        break;
      case TrustOutcome::Other:
        break;
    }
    if (reconnect)
      app_.Log(text);
    else
      app_.exitWithError(text);
    return false;
  }
  return connected(*client);
}

bool Session::connected(const quorle::ClientPtr& client) {
  adopt(client);
  dropStream();
  auto stream = quorleopenal::Stream::New(client, app_.UserConfig->GetInputDevice(),
                                          app_.UserConfig->GetOutputDevice(), false);
  if (!stream) {
    app_.exitWithError(stream.error().Message());
    return false;
  }
  app_.Stream = std::move(*stream);
  app_.applyMicVolume();
  app_.Stream->AttachStream(client);
  app_.Connected = true;
  app_.refreshStatusRow();
  return true;
}

void Session::startReconnect() {
  if (shutDown_) return;
  if (reconnect_.joinable()) {
    if (!reconnectDone_->load()) return;  // one is running
    reconnect_.join();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  reconnectDone_ = done;
  // The task gets its own copies: the record's fields stay the loop's.
  reconnect_ = std::jthread([this, done, config = app_.Config, tls = app_.TLSConfig, limits = app_.Limits](
                                std::stop_token stop) { reconnectLoop(stop, config, tls, limits, *done); });
}

void Session::reconnectLoop(const std::stop_token& stop, const std::shared_ptr<quorle::Config>& config,
                            const quorle::TLSConfig& tls, const DialLimits& limits, std::atomic<bool>& done) {
  while (!stop.stop_requested()) {
    auto client = dial(config, tls, limits);
    if (client) {
      // Marked done before the hand-over: should this connection end before
      // the loop takes it, the loop can start the next task at once.
      done.store(true);
      app_.Ui->Post([this, c = std::move(*client)](uiterm::Ui&) {
        // A connection that already ended (its end is handled on its own)
        // or was replaced gets no stream.
        if (c != app_.Client || c->State() == quorle::StateDisconnected) return;
        connected(c);
      });
      return;
    }
    std::string text = SafeText(client.error().Message());
    // A reconnection never asks and never accepts another certificate.
    if (classifyDialError(client.error(), tls.PinnedSHA256.has_value()) == TrustOutcome::Changed)
      text = certificateChangedText(*tls.PinnedSHA256, client.error().AsCertificate()->Certificate.SHA256);
    app_.Ui->Post([this, text = std::move(text)](uiterm::Ui&) { app_.Log(text); });
    std::unique_lock lk(waitMu_);
    waitCv_.wait_for(lk, stop, limits.ReconnectInterval, [] { return false; });
  }
  done.store(true);
}

void Session::dropStream() {
  if (!app_.Stream) return;
  // Destroy detaches the stream and closes both devices; the capture ends
  // with it, so a transmission cut off by the connection stops here.
  app_.Stream->Destroy();
  app_.Stream.reset();
}

void Session::adopt(quorle::ClientPtr client) {
  if (client == app_.Client) return;
  // The replaced client ended already; Close joins what is left of it.
  if (app_.Client) (void)app_.Client->Close();
  app_.Client = std::move(client);
  ProfileWatchClient(app_.Client);
}

void Session::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (reconnect_.joinable()) {
    reconnect_.request_stop();
    reconnect_.join();
  }
  // Nothing of the client may run on once the session is over: Close ends
  // the connection and joins its tasks (its error only says it had ended).
  if (app_.Client) (void)app_.Client->Close();
  dropStream();
  gate_->Close();
  if (appLink_) appLink_->Detach();
  if (bitrateLink_) bitrateLink_->Detach();
}

void Tolvan::start() {
  session->attach();
  Config->Address = Address;
  // A pinned certificate is the one accepted for this server, whoever signed
  // it (unless verification is off altogether).
  TLSConfig.PinnedSHA256 = UserConfig->ServerPin(Address);
  auto check =
      quorleopenal::Stream::New(nullptr, UserConfig->GetInputDevice(), UserConfig->GetOutputDevice(), true);
  if (!check) {
    exitWithError(check.error().Message());
    return;
  }
  session->connect(false);
}

}  // namespace tolvan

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
  return connected(std::move(*client));
}

bool Session::connected(quorle::ClientPtr client) {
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

void Session::reconnectLoop(std::stop_token stop, std::shared_ptr<quorle::Config> config,
                            quorle::TLSConfig tls, DialLimits limits, std::atomic<bool>& done) {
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
  if (app_.Client) (void)app_.Client->Disconnect();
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
  if (app_.Client) (void)app_.Client->Disconnect();
  dropStream();
  gate_->Close();
  if (appLink_) appLink_->Detach();
  if (bitrateLink_) bitrateLink_->Detach();
}

std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char b) { out += fmt::format("\\x{:02x}", b); };
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f)
        hex(b);
      else
        out += static_cast<char>(b);
      ++i;
      continue;
    }
    // One UTF-8 sequence, checked whole (no overlong forms, no surrogates).
    size_t len = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
    if (b >= 0xf5) len = 0;
    uint32_t cp = len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (ok) {
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      hex(b);
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9f) {
      // A C1 control: some terminals act on it even in UTF-8.
      for (size_t k = 0; k < len; ++k) hex(static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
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

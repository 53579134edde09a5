#pragma once
// The library's events, on the read task: what must happen there, and a
// finished value for the loop.

#include <functional>

#include "quorle/listeners.h"
#include "tolvan/session/update.h"

namespace config {
class Config;
}

namespace tolvan {

class NotifyRunner;

// On the read task the mirror may be read freely, so every text, name and
// decision is made here: stored volumes go in place before anyone's first
// voice packet, the notification is handed over, and the rest leaves as one
// SessionUpdate for the connection it is about.
class Listener : public quorle::EventListener {
 public:
  // Hands a notification to the runner; never waits for a command.
  void notify(std::string event, std::string who, std::string what);
  // Hands an update to the loop; called on the read task.
  using Deliver = std::function<void(quorle::ClientPtr client, SessionUpdate update)>;
  // The configuration is safe to use from any thread; the runner (may be
  // null) never waits for a command.
  Listener(config::Config& userConfig, NotifyRunner* notifier, Deliver deliver);

  void OnConnect(const quorle::ConnectEvent& e) override;
  void OnDisconnect(const quorle::DisconnectEvent& e) override;
  void OnTextMessage(const quorle::TextMessageEvent& e) override;
  void OnUserChange(const quorle::UserChangeEvent& e) override;
  void OnChannelChange(const quorle::ChannelChangeEvent& e) override;
  void OnPermissionDenied(const quorle::PermissionDeniedEvent& e) override;
  void OnServerConfig(const quorle::ServerConfigEvent& e) override;

 private:
  config::Config& userConfig_;
  NotifyRunner* notifier_;
  Deliver deliver_;
};

}  // namespace tolvan

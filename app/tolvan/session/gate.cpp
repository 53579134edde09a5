/*
 * Forwards the seven overridden events to one target under a shared lock, until Close takes the
 * lock exclusively and clears the pointer; later events are dropped.
 */
#include "tolvan/session/gate.h"

#include <mutex>

namespace tolvan {

template <class F>
void ListenerGate::call(F&& f) {
  // Held until f returns, not just for the null test, so Close cannot finish while the target is
  // running.
  std::shared_lock lk(mu_);
  if (target_) f(*target_);
}

// Must not be called from within a forwarded event: that thread already holds the lock shared.
void ListenerGate::Close() {
  std::unique_lock lk(mu_);
  target_ = nullptr;
}

void ListenerGate::OnConnect(const quorle::ConnectEvent& e) {
  call([&](quorle::EventListener& l) { l.OnConnect(e); });
}
void ListenerGate::OnDisconnect(const quorle::DisconnectEvent& e) {
  call([&](quorle::EventListener& l) { l.OnDisconnect(e); });
}
void ListenerGate::OnTextMessage(const quorle::TextMessageEvent& e) {
  call([&](quorle::EventListener& l) { l.OnTextMessage(e); });
}
void ListenerGate::OnUserChange(const quorle::UserChangeEvent& e) {
  call([&](quorle::EventListener& l) { l.OnUserChange(e); });
}
void ListenerGate::OnChannelChange(const quorle::ChannelChangeEvent& e) {
  call([&](quorle::EventListener& l) { l.OnChannelChange(e); });
}
void ListenerGate::OnPermissionDenied(const quorle::PermissionDeniedEvent& e) {
  call([&](quorle::EventListener& l) { l.OnPermissionDenied(e); });
}
void ListenerGate::OnServerConfig(const quorle::ServerConfigEvent& e) {
  call([&](quorle::EventListener& l) { l.OnServerConfig(e); });
}

}  // namespace tolvan

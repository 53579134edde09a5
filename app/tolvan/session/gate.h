#pragma once
// Stands in for the program's listener in the library's listener list.

#include <shared_mutex>

#include "quorle/listeners.h"

namespace tolvan {

// The list keeps its listeners alive, and the program's listener must never
// be kept alive (or destroyed) by a read task; the gate lets it leave the
// list and wait until no read task is inside one of its operations. Only the
// events the program handles pass.
class ListenerGate : public quorle::EventListener {
 public:
  explicit ListenerGate(quorle::EventListener& target) : target_(&target) {}
  // After this returns no operation of the target runs, and none will.
  void Close();

  void OnConnect(const quorle::ConnectEvent& e) override;
  void OnDisconnect(const quorle::DisconnectEvent& e) override;
  void OnTextMessage(const quorle::TextMessageEvent& e) override;
  void OnUserChange(const quorle::UserChangeEvent& e) override;
  void OnChannelChange(const quorle::ChannelChangeEvent& e) override;
  void OnPermissionDenied(const quorle::PermissionDeniedEvent& e) override;
  void OnServerConfig(const quorle::ServerConfigEvent& e) override;

 private:
  template <class F>
  void call(F&& f);
  std::shared_mutex mu_;
  quorle::EventListener* target_;
};

}  // namespace tolvan

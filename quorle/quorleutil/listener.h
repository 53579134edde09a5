/*
 * Lets a caller handle quorle events by assigning functions to members instead of deriving a
 * class. Each override of quorle::EventListener passes its event on to the member of the matching
 * name, on the thread that delivers it, and drops the event if that member is empty. AutoBitrate
 * uses it this way and fills in Connect alone.
 */
#pragma once
// An EventListener made of optional callbacks.
#include <functional>

#include "quorle/listeners.h"

namespace quorleutil {

// The members are public and read without a lock, so assign them before the listener is attached,
// or at least while no event can arrive.
class Listener : public quorle::EventListener {
 public:
  std::function<void(const quorle::ConnectEvent&)> Connect;
  std::function<void(const quorle::DisconnectEvent&)> Disconnect;
  std::function<void(const quorle::TextMessageEvent&)> TextMessage;
  std::function<void(const quorle::UserChangeEvent&)> UserChange;
  std::function<void(const quorle::ChannelChangeEvent&)> ChannelChange;
  std::function<void(const quorle::PermissionDeniedEvent&)> PermissionDenied;
  std::function<void(const quorle::UserListEvent&)> UserList;
  std::function<void(const quorle::ACLEvent&)> ACL;
  std::function<void(const quorle::BanListEvent&)> BanList;
  std::function<void(const quorle::ContextActionChangeEvent&)> ContextActionChange;
  std::function<void(const quorle::ServerConfigEvent&)> ServerConfig;

  // The test is needed here and in the overrides below: calling an empty std::function throws
  // std::bad_function_call, which would leave through whoever delivers the event.
  void OnACL(const quorle::ACLEvent& e) override {
    if (ACL) ACL(e);
  }
  void OnBanList(const quorle::BanListEvent& e) override {
    if (BanList) BanList(e);
  }
  void OnChannelChange(const quorle::ChannelChangeEvent& e) override {
    if (ChannelChange) ChannelChange(e);
  }
  void OnConnect(const quorle::ConnectEvent& e) override {
    if (Connect) Connect(e);
  }
  void OnContextActionChange(const quorle::ContextActionChangeEvent& e) override {
    if (ContextActionChange) ContextActionChange(e);
  }
  void OnDisconnect(const quorle::DisconnectEvent& e) override {
    if (Disconnect) Disconnect(e);
  }
  void OnPermissionDenied(const quorle::PermissionDeniedEvent& e) override {
    if (PermissionDenied) PermissionDenied(e);
  }
  void OnServerConfig(const quorle::ServerConfigEvent& e) override {
    if (ServerConfig) ServerConfig(e);
  }
  void OnTextMessage(const quorle::TextMessageEvent& e) override {
    if (TextMessage) TextMessage(e);
  }
  void OnUserChange(const quorle::UserChangeEvent& e) override {
    if (UserChange) UserChange(e);
  }
  void OnUserList(const quorle::UserListEvent& e) override {
    if (UserList) UserList(e);
  }
};

}  // namespace quorleutil

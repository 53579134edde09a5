#pragma once
// The event listener interface and the ordered listener list.

#include <memory>
#include <mutex>

#include "quorle/event.h"

namespace quorle {

// The list behind the listener lists (internal/itemlist.h).
template <class Item>
struct ItemList;

class EventListener {
 public:
  virtual ~EventListener() = default;
  virtual void OnACL(const ACLEvent&) {}
  virtual void OnBanList(const BanListEvent&) {}
  virtual void OnChannelChange(const ChannelChangeEvent&) {}
  virtual void OnConnect(const ConnectEvent&) {}
  virtual void OnContextActionChange(const ContextActionChangeEvent&) {}
  virtual void OnDisconnect(const DisconnectEvent&) {}
  virtual void OnPermissionDenied(const PermissionDeniedEvent&) {}
  virtual void OnServerConfig(const ServerConfigEvent&) {}
  virtual void OnTextMessage(const TextMessageEvent&) {}
  virtual void OnUserChange(const UserChangeEvent&) {}
  virtual void OnUserList(const UserListEvent&) {}
};

class Detacher {
 public:
  virtual ~Detacher() = default;
  virtual void Detach() = 0;
};

class Listeners;

// One attached listener. It stays linked into its neighbours after Detach, so
// that a dispatch positioned on it can still move on.
class eventItem : public Detacher, public std::enable_shared_from_this<eventItem> {
 public:
  void Detach() override;

 private:
  friend class Listeners;
  template <class>
  friend struct ItemList;
  Listeners* parent = nullptr;
  std::shared_ptr<eventItem> prev;
  std::shared_ptr<eventItem> next;
  std::shared_ptr<EventListener> listener;
  bool detached = false;
};

// Listeners are called in the order they were attached. The list has its own
// lock, held while walking and never while a listener runs, so a listener may
// attach, detach or call into the client.
class Listeners {
 public:
  Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  ~Listeners();

  std::shared_ptr<Detacher> Attach(std::shared_ptr<EventListener> listener);

 private:
  friend class eventItem;
  // The handlers deliver events through it.
  friend struct internal::Access;
  void onConnect(const ConnectEvent& e);
  void onDisconnect(const DisconnectEvent& e);
  void onTextMessage(const TextMessageEvent& e);
  void onUserChange(const UserChangeEvent& e);
  void onChannelChange(const ChannelChangeEvent& e);
  void onPermissionDenied(const PermissionDeniedEvent& e);
  void onUserList(const UserListEvent& e);
  void onACL(const ACLEvent& e);
  void onBanList(const BanListEvent& e);
  void onContextActionChange(const ContextActionChangeEvent& e);
  void onServerConfig(const ServerConfigEvent& e);
  template <class F>
  void walk(F&& call);

  std::mutex mu_;
  // Guarded by mu_. Behind a pointer so that the list type stays internal.
  std::unique_ptr<ItemList<eventItem>> items_;
};

}  // namespace quorle

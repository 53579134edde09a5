/*
 * Hands each event to the attached listeners one after another, on the thread that reports it.
 * Every on... method only picks the callback and leaves the stepping to walk, which takes the
 * list's lock to move between items and drops it around the call. Attach returns a handle whose
 * Detach goes back through its parent pointer to the same list and lock.
 */
#include "quorle/listeners.h"

#include "quorle/internal/itemlist.h"

namespace quorle {

std::shared_ptr<Detacher> Listeners::Attach(std::shared_ptr<EventListener> listener) {
  return items_->attach(this, mu_, std::move(listener));
}

void eventItem::Detach() {
  Listeners* list = parent;
  // Null once the list has been destroyed, so a handle that outlives it detaches as a no-op.
  if (list == nullptr) return;
  list->items_->detach(list->mu_, *this, [](eventItem&) {});
}

Listeners::Listeners() : items_(std::make_unique<ItemList<eventItem>>()) {}

Listeners::~Listeners() {
  // Break the shared links so the items do not keep each other alive.
  std::lock_guard lk(mu_);
  items_->clear([](eventItem& item) { item.parent = nullptr; });
}

template <class F>
void Listeners::walk(F&& call) {
  std::unique_lock lk(mu_);
  std::shared_ptr<eventItem> item = items_->head;
  while (item) {
    // This copy keeps the listener alive through the unlocked call, even if it is detached
    // meanwhile.
    std::shared_ptr<EventListener> l = item->listener;
    lk.unlock();
    if (l) call(*l);
    lk.lock();
    // Read only after the call and under the lock, so links changed while the listener ran are
    // followed as they now stand; item's own reference keeps the node valid until then.
    item = item->next;
  }
}

void Listeners::onConnect(const ConnectEvent& e) {
  walk([&](EventListener& l) { l.OnConnect(e); });
}
void Listeners::onDisconnect(const DisconnectEvent& e) {
  walk([&](EventListener& l) { l.OnDisconnect(e); });
}
void Listeners::onTextMessage(const TextMessageEvent& e) {
  walk([&](EventListener& l) { l.OnTextMessage(e); });
}
void Listeners::onUserChange(const UserChangeEvent& e) {
  walk([&](EventListener& l) { l.OnUserChange(e); });
}
void Listeners::onChannelChange(const ChannelChangeEvent& e) {
  walk([&](EventListener& l) { l.OnChannelChange(e); });
}
void Listeners::onPermissionDenied(const PermissionDeniedEvent& e) {
  walk([&](EventListener& l) { l.OnPermissionDenied(e); });
}
void Listeners::onUserList(const UserListEvent& e) {
  walk([&](EventListener& l) { l.OnUserList(e); });
}
void Listeners::onACL(const ACLEvent& e) {
  walk([&](EventListener& l) { l.OnACL(e); });
}
void Listeners::onBanList(const BanListEvent& e) {
  walk([&](EventListener& l) { l.OnBanList(e); });
}
void Listeners::onContextActionChange(const ContextActionChangeEvent& e) {
  walk([&](EventListener& l) { l.OnContextActionChange(e); });
}
void Listeners::onServerConfig(const ServerConfigEvent& e) {
  walk([&](EventListener& l) { l.OnServerConfig(e); });
}

}  // namespace quorle

#include "quorle/listeners.h"

namespace quorle {

std::shared_ptr<Detacher> Listeners::Attach(std::shared_ptr<EventListener> listener) {
  auto item = std::make_shared<eventItem>();
  item->parent = this;
  item->listener = std::move(listener);
  std::lock_guard lk(mu_);
  item->prev = tail_;
  if (!head_) head_ = item;
  if (tail_) tail_->next = item;
  tail_ = item;
  return item;
}

void eventItem::Detach() {
  Listeners* list = parent;
  if (list == nullptr) return;
  std::lock_guard lk(list->mu_);
  if (detached) return;
  detached = true;
  auto self = shared_from_this();
  if (prev) prev->next = next; else list->head_ = next;
  if (next) next->prev = prev; else list->tail_ = prev;
  // next stays set, so a walk standing on this item can move on. The rest is
  // let go: a listener that keeps its own Detacher would otherwise keep
  // itself (and its predecessors) alive.
  prev.reset();
  listener.reset();
}

Listeners::~Listeners() {
  // Break the shared links so the items do not keep each other alive.
  std::lock_guard lk(mu_);
  auto it = head_;
  head_.reset();
  tail_.reset();
  while (it) {
    auto next = std::move(it->next);
    it->prev.reset();
    it->parent = nullptr;
    it = std::move(next);
  }
}

template <class F>
void Listeners::walk(F&& call) {
  std::unique_lock lk(mu_);
  std::shared_ptr<eventItem> item = head_;
  while (item) {
    std::shared_ptr<EventListener> l = item->listener;
    lk.unlock();
    if (l) call(*l);
    lk.lock();
    item = item->next;
  }
}

void Listeners::onConnect(const ConnectEvent& e) { walk([&](EventListener& l) { l.OnConnect(e); }); }
void Listeners::onDisconnect(const DisconnectEvent& e) { walk([&](EventListener& l) { l.OnDisconnect(e); }); }
void Listeners::onTextMessage(const TextMessageEvent& e) { walk([&](EventListener& l) { l.OnTextMessage(e); }); }
void Listeners::onUserChange(const UserChangeEvent& e) { walk([&](EventListener& l) { l.OnUserChange(e); }); }
void Listeners::onChannelChange(const ChannelChangeEvent& e) {
  walk([&](EventListener& l) { l.OnChannelChange(e); });
}
void Listeners::onPermissionDenied(const PermissionDeniedEvent& e) {
  walk([&](EventListener& l) { l.OnPermissionDenied(e); });
}
void Listeners::onUserList(const UserListEvent& e) { walk([&](EventListener& l) { l.OnUserList(e); }); }
void Listeners::onACL(const ACLEvent& e) { walk([&](EventListener& l) { l.OnACL(e); }); }
void Listeners::onBanList(const BanListEvent& e) { walk([&](EventListener& l) { l.OnBanList(e); }); }
void Listeners::onContextActionChange(const ContextActionChangeEvent& e) {
  walk([&](EventListener& l) { l.OnContextActionChange(e); });
}
void Listeners::onServerConfig(const ServerConfigEvent& e) {
  walk([&](EventListener& l) { l.OnServerConfig(e); });
}

}  // namespace quorle

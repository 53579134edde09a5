#pragma once
// The doubly linked list behind the event and audio listener lists. Items
// are served in the order they were appended. An unlinked item keeps its
// next, so a walk standing on it can still move on; its prev is let go, so
// neighbours do not keep each other alive. The owner's lock guards it.

#include <memory>
#include <mutex>

namespace quorle {

template <class Item>
struct ItemList {
  std::shared_ptr<Item> head;
  std::shared_ptr<Item> tail;

  void append(const std::shared_ptr<Item>& item) {
    item->prev = tail;
    if (!head) head = item;
    if (tail) tail->next = item;
    tail = item;
  }

  // The caller keeps the item alive for the call.
  void unlink(Item& item) {
    if (item.prev)
      item.prev->next = item.next;
    else
      head = item.next;
    if (item.next)
      item.next->prev = item.prev;
    else
      tail = item.prev;
    item.prev.reset();
  }

  // Attach of both lists: an item for the listener, owned by parent, appended
  // under the owner's lock; the item is the listener's Detacher.
  template <class Parent, class Listener>
  std::shared_ptr<Item> attach(Parent* parent, std::mutex& mu, std::shared_ptr<Listener> listener) {
    auto item = std::make_shared<Item>();
    item->parent = parent;
    item->listener = std::move(listener);
    std::lock_guard lk(mu);
    append(item);
    return item;
  }

  // Detach of both lists, once per item, under the owner's lock: the item is
  // marked, unlinked and lets go of its listener (a listener that keeps its
  // own Detacher would otherwise keep itself alive), then also(item) runs,
  // still under the lock. False if the item was out already.
  template <class F>
  bool detach(std::mutex& mu, Item& item, F&& also) {
    std::lock_guard lk(mu);
    if (item.detached) return false;
    item.detached = true;
    auto self = item.shared_from_this();
    unlink(item);
    item.listener.reset();
    also(item);
    return true;
  }

  // Empties the list, breaking every link; each item is handed to f on the way.
  template <class F>
  void clear(F&& f) {
    auto it = std::move(head);
    tail.reset();
    while (it) {
      auto next = std::move(it->next);
      it->prev.reset();
      f(*it);
      it = std::move(next);
    }
  }
};

}  // namespace quorle

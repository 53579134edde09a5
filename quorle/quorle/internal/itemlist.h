#pragma once
// The doubly linked list behind the event and audio listener lists. Items
// are served in the order they were appended. An unlinked item keeps its
// next, so a walk standing on it can still move on; its prev is let go, so
// neighbours do not keep each other alive. The owner's lock guards it.

#include <memory>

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

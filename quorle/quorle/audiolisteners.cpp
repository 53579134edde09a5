#include "quorle/audiolisteners.h"

#include <vector>

#include "quorle/client.h"
#include "quorle/user.h"

namespace quorle {

std::shared_ptr<Detacher> AudioListeners::Attach(std::shared_ptr<AudioListener> listener) {
  auto item = std::make_shared<audioEventItem>();
  item->parent = this;
  item->listener = std::move(listener);
  std::lock_guard lk(mu_);
  item->prev = tail_;
  if (!head_) head_ = item;
  if (tail_) tail_->next = item;
  tail_ = item;
  return item;
}

void audioEventItem::Detach() {
  AudioListeners* list = parent;
  if (list == nullptr) return;
  std::unordered_map<const User*, stream> ended;
  {
    std::lock_guard lk(list->mu_);
    if (detached) return;
    detached = true;
    auto self = shared_from_this();
    if (prev) prev->next = next; else list->head_ = next;
    if (next) next->prev = prev; else list->tail_ = prev;
    // next stays set, so a delivery standing on this item can move on. The
    // rest goes: a listener that keeps its own registration would otherwise
    // keep itself alive through it, and a neighbour's prev would close a loop.
    prev.reset();
    listener.reset();
    ended.swap(streams);
  }
  // Closing wakes a read task waiting in a hand-over to this listener.
  for (auto& [user, s] : ended) s.queue->Close();
}

AudioListeners::~AudioListeners() {
  std::lock_guard lk(mu_);
  auto it = head_;
  head_.reset();
  tail_.reset();
  while (it) {
    auto next = std::move(it->next);
    it->prev.reset();
    it->parent = nullptr;
    it->detached = true;
    for (auto& [user, s] : it->streams) s.queue->Close();
    it->streams.clear();
    it = std::move(next);
  }
}

void AudioListeners::deliver(const std::shared_ptr<const AudioPacket>& packet) {
  const UserPtr& user = packet->Sender;
  const Client* client = packet->Client.get();
  std::unique_lock lk(mu_);
  std::shared_ptr<audioEventItem> item = head_;
  while (item) {
    if (!item->detached) {
      std::shared_ptr<AudioPacketQueue> queue;
      bool fresh = false;
      auto found = item->streams.find(user.get());
      if (found != item->streams.end() && found->second.user.lock() == user) {
        queue = found->second.queue;
      } else {
        // An entry left by a dead user whose address came round again.
        if (found != item->streams.end()) found->second.queue->Close();
        queue = std::make_shared<AudioPacketQueue>();
        item->streams[user.get()] = audioEventItem::stream{user, client, queue};
        fresh = true;
      }
      std::shared_ptr<AudioListener> listener = item->listener;
      lk.unlock();
      if (fresh) listener->OnAudioStream(AudioStreamEvent{packet->Client, user, queue});
      // False at once on a closed queue: a consumer that is gone never holds
      // up the read task.
      (void)queue->Send(packet);
      lk.lock();
    }
    item = item->next;
  }
}

void AudioListeners::closeUser(const User* user) {
  std::vector<std::shared_ptr<AudioPacketQueue>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto item = head_; item; item = item->next) {
      auto found = item->streams.find(user);
      if (found == item->streams.end()) continue;
      ended.push_back(std::move(found->second.queue));
      item->streams.erase(found);
    }
  }
  for (auto& q : ended) q->Close();
}

void AudioListeners::closeClient(const Client* client) {
  std::vector<std::shared_ptr<AudioPacketQueue>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto item = head_; item; item = item->next) {
      for (auto it = item->streams.begin(); it != item->streams.end();) {
        if (it->second.client == client) {
          ended.push_back(std::move(it->second.queue));
          it = item->streams.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& q : ended) q->Close();
}

}  // namespace quorle

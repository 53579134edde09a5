/*
 * Carries voice packets from the read task to a bounded queue for each pair of listener and
 * sender, and reuses the memory of those packets. deliver walks the registrations, makes a queue
 * when a sender has none there, and sends into it; a consumer takes packets until the queue is
 * closed and empty. The close functions and Detach remove queues from the maps under the list lock
 * and close them after releasing it. A packet made by the pool goes back to it when its last
 * reference is dropped.
 */
#include "quorle/audiolisteners.h"

#include <algorithm>
#include <vector>

#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/itemlist.h"
#include "quorle/internal/packetpool.h"
#include "quorle/user.h"
#include "quorle/voicetarget.h"

namespace quorle {

// Lets shared_ptr take its control block from the pool. With poolRecycle as the deleter, a packet
// costs no heap allocation when a spare packet and a spare block are at hand.
template <class T>
struct poolAllocator {
  using value_type = T;
  std::shared_ptr<audioPacketPool> pool;
  explicit poolAllocator(std::shared_ptr<audioPacketPool> p) : pool(std::move(p)) {}
  // shared_ptr converts the allocator to one for its own control block type, so the sizes asked
  // for are that block's, not an AudioPacket's.
  template <class U>
  poolAllocator(const poolAllocator<U>& o) : pool(o.pool) {}
  T* allocate(size_t n) { return static_cast<T*>(pool->takeBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { pool->giveBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const poolAllocator<U>& o) const {
    return pool == o.pool;
  }
};

struct poolRecycle {
  std::shared_ptr<audioPacketPool> pool;
  void operator()(AudioPacket* p) const { pool->recycle(p); }
};

audioPacketPool& audioPacketPool::Get() {
  // Never destroyed: a read task may still take a packet while the exit
  // handlers run (see the read-task registry), after function statics are
  // gone. Each packet keeps its own reference anyway.
  static const auto* const pool = new std::shared_ptr<audioPacketPool>(std::make_shared<audioPacketPool>());
  return **pool;
}

// Both lists stop at kKeep, so with this space reserved, putting a spare back never reallocates.
audioPacketPool::audioPacketPool() {
  packets_.reserve(kKeep);
  blocks_.reserve(kKeep);
}

// Only spares are left to free: a packet still in use holds the pool through its deleter.
audioPacketPool::~audioPacketPool() {
  for (AudioPacket* p : packets_) delete p;
  for (void* b : blocks_) ::operator delete(b);
}

std::shared_ptr<AudioPacket> audioPacketPool::make() {
  AudioPacket* p = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!packets_.empty()) {
      p = packets_.back();
      packets_.pop_back();
    }
  }
  if (p == nullptr) p = new AudioPacket();
  auto self = shared_from_this();
  // Built after the lock is released, because this calls takeBlock, which locks again. If getting
  // the block throws, shared_ptr runs the deleter and p returns to the pool.
  return std::shared_ptr<AudioPacket>(p, poolRecycle{self}, poolAllocator<AudioPacket>{self});
}

// Packets with the same id share one target, made on first use. Only the low five bits count, so
// 33 gives the target of 1.
std::shared_ptr<VoiceTarget> audioPacketPool::target(uint32_t id) {
  std::lock_guard lk(mu_);
  auto& t = targets_[id & 31];
  if (!t) {
    t = std::make_shared<VoiceTarget>();
    t->ID = id & 31;
  }
  return t;
}

void audioPacketPool::recycle(AudioPacket* p) {
  // References go now: a packet waiting here must not keep its client or
  // sender alive.
  p->Client.reset();
  // The references are dropped before mu_ is taken: the last one to a client runs its destructor,
  // which joins tasks, and a task asking for a packet would then wait for ever.
  p->Sender.reset();
  p->Target.reset();
  p->Codec.reset();
  p->Frame.clear();
  p->AudioBuffer.clear();
  p->Sequence = 0;
  p->Terminator = false;
  p->HasPosition = false;
  p->X = p->Y = p->Z = 0;
  {
    std::lock_guard lk(mu_);
    if (packets_.size() < kKeep) {
      packets_.push_back(p);
      return;
    }
  }
  delete p;
}

void* audioPacketPool::takeBlock(size_t size) {
  {
    std::lock_guard lk(mu_);
    if (size == blockSize_ && !blocks_.empty()) {
      void* b = blocks_.back();
      blocks_.pop_back();
      return b;
    }
  }
  return ::operator new(size);
}

void audioPacketPool::giveBlock(void* block, size_t size) {
  {
    std::lock_guard lk(mu_);
    // The first block given back fixes the one size that is kept; blocks of other sizes go to and
    // from the heap.
    if (blockSize_ == 0) blockSize_ = size;
    if (size == blockSize_ && blocks_.size() < kKeep) {
      blocks_.push_back(block);
      return;
    }
  }
  ::operator delete(block);
}

// At least one slot, since positions are taken modulo the ring size.
AudioPacketQueue::AudioPacketQueue(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

bool AudioPacketQueue::Send(Item packet) {
  std::shared_ptr<AudioQueueWaker> waker;
  // Declared outside the locked block, so the evicted packet is released only after mu_ is;
  // releasing it may run a client's destructor.
  Item dropped;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (size_ == ring_.size()) {
      // The oldest goes: late audio is worth less than the newest.
      dropped = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --size_;
      ++dropped_;
    }
    // With 4 slots, head 3 and size 2, this writes slot (3 + 2) % 4 = 1. In a full ring it is the
    // slot just vacated.
    ring_[(head_ + size_) % ring_.size()] = std::move(packet);
    ++size_;
    // The waker is called only when this packet is the sole one queued, so a woken consumer must
    // take until nothing is left.
    if (size_ == 1) waker = waker_;
  }
  cv_.notify_one();
  if (waker) waker->Wake();
  return true;
}

// Needs mu_ held. It ignores closed_, so packets queued before Close can still be taken.
std::optional<AudioPacketQueue::Item> AudioPacketQueue::takeLocked() {
  if (size_ == 0) return std::nullopt;
  std::optional<Item> out(std::move(ring_[head_]));
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return out;
}

// Waits while the queue is open and empty, so nullopt means closed and drained.
std::optional<AudioPacketQueue::Item> AudioPacketQueue::Recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || size_ > 0; });
  return takeLocked();
}

std::optional<AudioPacketQueue::Item> AudioPacketQueue::RecvUntil(
    std::chrono::steady_clock::time_point deadline, bool* timedOut) {
  std::unique_lock lk(mu_);
  const bool ready = cv_.wait_until(lk, deadline, [&] { return closed_ || size_ > 0; });
  // Tells the two empty results apart: true means the deadline passed, false with nullopt means
  // the queue has ended.
  if (timedOut != nullptr) *timedOut = !ready;
  return takeLocked();
}

std::optional<AudioPacketQueue::Item> AudioPacketQueue::TryRecv(bool* ended) {
  std::lock_guard lk(mu_);
  // Computed before the take, so taking the last packet of a closed queue reports false and the
  // next call reports true.
  if (ended != nullptr) *ended = closed_ && size_ == 0;
  return takeLocked();
}

void AudioPacketQueue::Close() {
  std::shared_ptr<AudioQueueWaker> waker;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Moved out so that the closed queue no longer holds the waker; it is called after the lock is
    // released and may use the queue itself.
    waker = std::move(waker_);
  }
  cv_.notify_all();
  if (waker) waker->Wake();
}

bool AudioPacketQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

uint64_t AudioPacketQueue::Dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

size_t AudioPacketQueue::Size() const {
  std::lock_guard lk(mu_);
  return size_;
}

// Wakes nobody for packets that are already queued; the consumer finds those with TryRecv.
void AudioPacketQueue::SetWaker(std::shared_ptr<AudioQueueWaker> waker) {
  std::lock_guard lk(mu_);
  waker_ = std::move(waker);
}

std::shared_ptr<Detacher> AudioListeners::Attach(std::shared_ptr<AudioListener> listener) {
  return items_->attach(this, mu_, std::move(listener));
}

void audioEventItem::Detach() {
  AudioListeners* list = parent;
  if (list == nullptr) return;
  std::unordered_map<const User*, stream> ended;
  if (!list->items_->detach(list->mu_, *this, [&](audioEventItem& item) { ended.swap(item.streams); }))
    return;
  // Closing tells the consumers to let go of what they hold.
  for (auto& [user, s] : ended) s.queue->Close();
}

AudioListeners::AudioListeners() : items_(std::make_unique<ItemList<audioEventItem>>()) {}

AudioListeners::~AudioListeners() {
  std::lock_guard lk(mu_);
  items_->clear([](audioEventItem& item) {
    // A Detacher handle can outlive the list; with no parent, its Detach returns at once.
    item.parent = nullptr;
    item.detached = true;
    for (auto& [user, s] : item.streams) s.queue->Close();
    item.streams.clear();
  });
}

void AudioListeners::deliver(const std::shared_ptr<const AudioPacket>& packet) {
  const UserPtr& user = packet->Sender;
  const Client* client = packet->Client.get();
  std::unique_lock lk(mu_);
  // A shared reference, so a registration detached while the lock is released still exists when
  // the walk reads its next.
  std::shared_ptr<audioEventItem> item = items_->head;
  while (item) {
    // The session's queues were ended while this packet was on its way: a
    // new queue now would never be ended, and its consumer would hold on to
    // a speaker of a session that is over.
    if (internal::state(*client).voiceEnded.load()) return;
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
      // The event comes before the first Send, so the listener has the queue before any packet is
      // in it. If the queue is closed in between, Send returns false and the packet is dropped.
      if (fresh) listener->OnAudioStream(AudioStreamEvent{packet->Client, user, queue});
      // Never waits: a full queue drops its oldest packet instead, so no
      // consumer holds up the read task.
      (void)queue->Send(packet);
      lk.lock();
    }
    item = item->next;
  }
}

// With the entry erased, a later packet from this user while the session lasts starts a new queue
// and a new OnAudioStream.
void AudioListeners::closeUser(const User* user) {
  std::vector<std::shared_ptr<AudioPacketQueue>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto item = items_->head; item; item = item->next) {
      auto found = item->streams.find(user);
      if (found == item->streams.end()) continue;
      ended.push_back(std::move(found->second.queue));
      item->streams.erase(found);
    }
  }
  for (auto& q : ended) q->Close();
}

// May run several times for one session, as Disconnect, finishSession and the destructor each call
// it; later runs find no queues left.
void AudioListeners::closeClient(const Client* client) {
  std::vector<std::shared_ptr<AudioPacketQueue>> ended;
  {
    std::lock_guard lk(mu_);
    internal::state(*client).voiceEnded.store(
        true);  // under mu_, so deliver sees it or its queue is closed here
    for (auto item = items_->head; item; item = item->next) {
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

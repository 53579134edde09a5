#pragma once
// Voice packets for the read task, recycled (internal to the library).

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quorle/audio.h"

namespace quorle {

// Recycles voice packets, so that a warm voice path allocates nothing per
// packet: a packet comes back with its sample buffer (capacity kept) when
// the last reference to it goes, whatever thread drops it, and so does its
// shared_ptr control block. The packets it made share it, so it outlives
// the process's own reference if a packet does.
class audioPacketPool : public std::enable_shared_from_this<audioPacketPool> {
 public:
  audioPacketPool();
  audioPacketPool(const audioPacketPool&) = delete;
  audioPacketPool& operator=(const audioPacketPool&) = delete;
  ~audioPacketPool();

  // The process's pool, made on first use.
  static audioPacketPool& Get();

  std::shared_ptr<AudioPacket> make();
  // One shared record per voice target ID (0 to 31): packets only name the
  // target. Do not change it.
  std::shared_ptr<VoiceTarget> target(uint32_t id);

 private:
  template <class T>
  friend struct poolAllocator;
  friend struct poolRecycle;
  void recycle(AudioPacket* p);
  void* takeBlock(size_t size);
  void giveBlock(void* block, size_t size);

  // More than this many idle packets (a burst long gone) are freed.
  static constexpr size_t kKeep = 1024;
  std::mutex mu_;
  std::vector<AudioPacket*> packets_;
  std::vector<void*> blocks_;
  size_t blockSize_ = 0;
  std::shared_ptr<VoiceTarget> targets_[32];
};

}  // namespace quorle

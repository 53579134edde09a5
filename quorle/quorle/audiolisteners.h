#pragma once
#include <memory>
#include <mutex>
#include <unordered_map>

#include "quorle/audio.h"
#include "quorle/listeners.h"

namespace quorle {

class AudioListeners;

// One attached audio listener with its per-user packet queues.
class audioEventItem : public Detacher, public std::enable_shared_from_this<audioEventItem> {
 public:
  void Detach() override;

 private:
  friend class AudioListeners;
  AudioListeners* parent = nullptr;
  std::shared_ptr<audioEventItem> prev;
  std::shared_ptr<audioEventItem> next;
  std::shared_ptr<AudioListener> listener;
  std::unordered_map<User*, std::pair<std::weak_ptr<User>, std::shared_ptr<AudioPacketQueue>>> streams;
  bool detached = false;
};

// Registrations are served in attach order. The list has its own lock, held
// while walking and never around OnAudioStream or a queue hand-over.
class AudioListeners {
 public:
  AudioListeners() = default;
  AudioListeners(const AudioListeners&) = delete;
  AudioListeners& operator=(const AudioListeners&) = delete;
  ~AudioListeners();

  std::shared_ptr<Detacher> Attach(std::shared_ptr<AudioListener> listener);

  // Hands the packet to every registration's queue for its sender, making
  // the queue (and calling OnAudioStream) on the sender's first packet.
  void deliver(const std::shared_ptr<const AudioPacket>& packet);
  // Ends the queues of one user (who left the server).
  void closeUser(const User* user);
  // Ends every queue that carries packets of this client (the session ended).
  void closeClient(const Client* client);

 private:
  friend class audioEventItem;
  std::mutex mu_;
  std::shared_ptr<audioEventItem> head_;
  std::shared_ptr<audioEventItem> tail_;
};

}  // namespace quorle

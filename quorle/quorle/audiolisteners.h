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
  template <class>
  friend struct ItemList;
  AudioListeners* parent = nullptr;
  std::shared_ptr<audioEventItem> prev;
  std::shared_ptr<audioEventItem> next;
  std::shared_ptr<AudioListener> listener;
  struct stream {
    // The key alone could name a later User at a reused address.
    std::weak_ptr<User> user;
    // The session the user belongs to; kept as a plain identity because the
    // end of a session is handled while its client may already be going away.
    const Client* client = nullptr;
    std::shared_ptr<AudioPacketQueue> queue;
  };
  std::unordered_map<const User*, stream> streams;
  bool detached = false;
};

// Registrations are served in attach order. The list has its own lock, held
// while walking and never around OnAudioStream or a queue hand-over.
class AudioListeners {
 public:
  AudioListeners();
  AudioListeners(const AudioListeners&) = delete;
  AudioListeners& operator=(const AudioListeners&) = delete;
  ~AudioListeners();

  std::shared_ptr<Detacher> Attach(std::shared_ptr<AudioListener> listener);

 private:
  friend class audioEventItem;
  // The read task and the client reach the three below through it.
  friend struct internal::Access;
  // Hands the packet to every registration's queue for its sender, making
  // the queue (and calling OnAudioStream) on the sender's first packet.
  void deliver(const std::shared_ptr<const AudioPacket>& packet);
  // Ends the queues of one user (who left the server) and forgets them.
  void closeUser(const User* user);
  // Ends every queue that carries packets of this client (the session ended)
  // and forgets them.
  void closeClient(const Client* client);

  std::mutex mu_;
  // Guarded by mu_. Behind a pointer so that the list type stays internal.
  std::unique_ptr<ItemList<audioEventItem>> items_;
};

}  // namespace quorle

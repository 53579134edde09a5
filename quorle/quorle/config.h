#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorle/audiolisteners.h"
#include "quorle/listeners.h"
#include "quorle/message.h"

namespace quorle {

// Access tokens sent in Authenticate; sending them again re-authenticates.
class AccessTokens : public std::vector<std::string>, public Message {
 public:
  using std::vector<std::string>::vector;
  Status writeMessage(Client& client) const override;
};

// Library settings, shared by every connection of a run. Fields other than
// AudioDataBytes are set before dialling and only read afterwards.
class Config {
 public:
  std::string Username;
  std::string Password;
  std::string Address;
  AccessTokens Tokens;
  std::chrono::nanoseconds AudioInterval{AudioDefaultInterval};
  // Rewritten by AutoBitrate on the read task, read by the encoder task.
  std::atomic<int64_t> AudioDataBytes{AudioDefaultDataBytes};
  quorle::Listeners Listeners;
  quorle::AudioListeners AudioListeners;
  int Buffers = 8;
  // Time allowed for writing one frame to the server before the session
  // ends with a connection error.
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(20)};
  // Voice only through the TLS connection, never by datagram (for networks
  // that drop UDP badly).
  bool ForceTunnel = false;

  std::shared_ptr<Detacher> Attach(std::shared_ptr<EventListener> l) {
    return Listeners.Attach(std::move(l));
  }
  std::shared_ptr<Detacher> AttachAudio(std::shared_ptr<AudioListener> l) {
    return AudioListeners.Attach(std::move(l));
  }
  int AudioFrameSize() const { return static_cast<int>(AudioInterval / std::chrono::milliseconds(10)) * 480; }
};

// The first call also keeps protobuf's log away from standard error.
std::shared_ptr<Config> NewConfig();
// Messages protobuf logged (and nobody saw) since the first NewConfig.
uint64_t ProtobufLogCount();

}  // namespace quorle

// PLACEHOLDER until the voice transport lands: the voice module replaces
// this file with its own implementation and deletes it.
#include "quorle/audiolisteners.h"
#include "quorle/handlers.h"

namespace quorle {
Status handleUDPTunnel(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleCodecVersion(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
void audioEventItem::Detach() {}
AudioListeners::~AudioListeners() = default;
std::shared_ptr<Detacher> AudioListeners::Attach(std::shared_ptr<AudioListener>) { return nullptr; }
void AudioListeners::deliver(const std::shared_ptr<const AudioPacket>&) {}
void AudioListeners::closeUser(const User*) {}
void AudioListeners::closeClient(const Client*) {}
}  // namespace quorle

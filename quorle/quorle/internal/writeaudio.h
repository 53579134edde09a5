#pragma once
// The encoder task's one step (Client::AudioOutgoing runs it per frame).

#include <cstdint>

#include "quorle/audio.h"
#include "quorle/error.h"
#include "quorle/fwd.h"

namespace quorle {

// Encodes one outgoing frame with the client's encoder and sends it; nothing
// is sent (and success returned) while no codec is negotiated. With final the
// encoder is reset afterwards, whatever happened. Encoder task only.
Status writeAudio(const AudioBuffer& frame, Client& client, int64_t seq, bool final);

}  // namespace quorle

/*
 * Sets up a client on one end of an in-memory pipe and keeps the other end as peer, so a test can
 * play the server. The channel and user helpers build a message and pass it to feed, which
 * serializes it and calls the dispatcher directly, with no read task. The event log is attached
 * before the client exists.
 */
#pragma once
// A client over an in-memory stream, with an event log (the handlers run
// on the test's thread through dispatch).

#include <memory>
#include <string>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "testing/events.h"
#include "testing/memstream.h"

namespace quorle::testutil {

struct Harness {
  std::shared_ptr<Config> config = NewConfig();
  std::shared_ptr<quorletest::EventLog> rec = quorletest::EventLog::AttachTo(*config);
  std::unique_ptr<Stream> peer;  // the server's end
  std::shared_ptr<Client> client;

  explicit Harness(bool synced = true) {
    auto [a, b] = MemoryPipe();
    peer = std::move(b);
    client = quorle::internal::Access::newClient(config, std::move(a));
    // No handshake runs here, so the synced state is stored by hand.
    if (synced) quorle::internal::state(*client).state_.store(StateSynced);
  }

  template <class M>
  Status feed(uint16_t type, const M& m) {
    // Partial serialization skips the required-field check, so incomplete messages can be fed too.
    std::string bytes = m.SerializePartialAsString();
    return quorle::internal::Access::dispatch(
        *client, type, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  Status channel(uint32_t id, std::optional<uint32_t> parent = std::nullopt, std::string name = "") {
    MumbleProto::ChannelState m;
    m.set_channel_id(id);
    if (parent) m.set_parent(*parent);
    if (!name.empty()) m.set_name(name);
    return feed(MsgChannelState, m);
  }
  Status user(uint32_t session, std::optional<uint32_t> channel = std::nullopt, std::string name = "") {
    MumbleProto::UserState m;
    m.set_session(session);
    if (channel) m.set_channel_id(*channel);
    if (!name.empty()) m.set_name(name);
    return feed(MsgUserState, m);
  }
};

}  // namespace quorle::testutil

#pragma once
// A client over an in-memory stream, with a listener that records events.

#include <memory>
#include <string>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorleutil/listener.h"
#include "testing/memstream.h"

namespace quorle::testutil {

struct Recorder {
  std::vector<ChannelChangeEvent> channels;
  std::vector<UserChangeEvent> users;
  std::vector<ConnectEvent> connects;
  std::vector<DisconnectEvent> disconnects;
  std::shared_ptr<quorleutil::Listener> listener = std::make_shared<quorleutil::Listener>();
  Recorder() {
    listener->ChannelChange = [this](const ChannelChangeEvent& e) { channels.push_back(e); };
    listener->UserChange = [this](const UserChangeEvent& e) { users.push_back(e); };
    listener->Connect = [this](const ConnectEvent& e) { connects.push_back(e); };
    listener->Disconnect = [this](const DisconnectEvent& e) { disconnects.push_back(e); };
  }
};

struct Harness {
  std::shared_ptr<Config> config = NewConfig();
  Recorder rec;
  std::unique_ptr<Stream> peer;  // the server's end
  std::shared_ptr<Client> client;

  explicit Harness(bool synced = true) {
    config->Attach(rec.listener);
    auto [a, b] = MemoryPipe();
    peer = std::move(b);
    client = quorle::internal::Access::newClient(config, std::move(a));
    if (synced) quorle::internal::state(*client).state_.store(StateSynced);
  }
  ~Harness() {
    // Break the reference from the recorded events back to the client.
    rec = Recorder();
  }

  template <class M>
  Status feed(uint16_t type, const M& m) {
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

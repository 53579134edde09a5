// Arbitrary bytes as everything a server ever sent in one session: framed by
// Conn::ReadPacket from an in-memory stream and dispatched into a Client that
// has no network. A listener reads the records each event hands out, so a
// record left dangling or half-made shows up under the sanitizers.
//
// An input of odd length starts on a client that is already synchronised,
// so that single recorded frames also reach the event paths; the bytes are
// the stream either way (the recorded seeds stay valid as they are).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/listeners.h"
#include "testing/memstream.h"

namespace {

size_t touch(const quorle::UserPtr& u) {
  if (!u) return 0;
  size_t n = u->Name.size() + u->Comment.size() + u->Hash.size();
  if (u->Channel) n += u->Channel->Name.size() + u->Channel->Users.size();
  return n;
}

size_t touch(const quorle::ChannelPtr& c) {
  if (!c) return 0;
  size_t n = c->Name.size() + c->Description.size() + c->Children.size() + c->Links.size();
  if (auto p = c->Parent()) n += p->Name.size();
  for (const auto& [id, u] : c->Users) n += touch(u);
  return n;
}

class Probe : public quorle::EventListener {
 public:
  size_t sum = 0;
  void OnConnect(const quorle::ConnectEvent& e) override {
    const auto& c = *e.Client;
    sum += touch(c.Self);
    for (const auto& [id, ch] : c.Channels) sum += touch(ch);
    for (const auto& [s, u] : c.Users) sum += touch(u);
    sum += touch(c.Channels.Find({}));
    sum += touch(c.Users.Find("SuperUser"));
  }
  void OnUserChange(const quorle::UserChangeEvent& e) override { sum += touch(e.User) + touch(e.Actor); }
  void OnChannelChange(const quorle::ChannelChangeEvent& e) override { sum += touch(e.Channel); }
  void OnDisconnect(const quorle::DisconnectEvent& e) override { sum += static_cast<size_t>(e.Type.value); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = quorle::NewConfig();
  config->Attach(std::make_shared<Probe>());
  auto client = quorle::internal::Access::newClient(
      config, quorle::BytesStream(std::vector<uint8_t>(data, data + size)));
  // Nobody dials: a Reject has no taker and must not wait for one.
  quorle::internal::state(*client).connect.Close();
  if (size % 2 == 1) quorle::internal::state(*client).state_.store(quorle::StateSynced);
  quorle::internal::Access::readRoutine(*client);
  return 0;
}

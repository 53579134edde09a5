// The mirror driven by sequences of state messages built from the input:
// channels created, moved under any parent (themselves, their children,
// unknown ones), linked (to themselves too), unlinked and removed in any
// order; users joining, moving, leaving, named after anything. After every
// message the mirror is checked against what must hold whatever the server
// sends: every record is filed under its own id, parents and children agree,
// every user a channel lists is in that channel, a channel's parents are a
// finite chain that ends (the mirror stays a tree), and every link names
// another channel of the mirror that links back.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorle/listeners.h"
#include "require.h"
#include "testing/memstream.h"

namespace {

using namespace quorle;

// Whether removing a channel linked to itself is safe. Until it is, links
// name other channels only, so that the runs get past that one known fault.
constexpr bool kSelfLinksAreSafe = true;

// Whether a channel's list of links (the replacing form) is applied to the
// other side too. Until it is, a link only one side knows survives the
// removal of the channel it names, and links of removed channels can hold
// each other for good (the leak checker reports them); so only the adding
// and removing forms are sent.
constexpr bool kLinkListsAreSymmetric = true;

// Whether the mirror refuses a parent that would close a loop. Until it
// does, no such parent is sent (a loop of removed channels also keeps them
// alive for good, which the leak checker reports), and the check of the
// parent chains below cannot fail.
constexpr bool kParentsFormATree = true;

// Whether putting channel id under parent would make it its own ancestor.
// Only asked while the mirror takes such parents as sent, so the walk meets
// no loop.
bool closesLoop(const Client& c, uint32_t id, uint32_t parent) {
  auto self = c.Channels.find(id);
  if (self == c.Channels.end()) return parent == id;  // made by this very message
  auto it = c.Channels.find(parent);
  if (it == c.Channels.end()) return false;
  for (ChannelPtr p = it->second; p; p = p->Parent()) {
    if (p == self->second) return true;
  }
  return false;
}

// Small ids, so that messages keep meeting the same records; now and then
// any id at all.
uint32_t channelId(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 7) : in.ConsumeIntegral<uint32_t>();
}
uint32_t session(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 6) : in.ConsumeIntegral<uint32_t>();
}

std::string name(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"Root", "Lobby", "", "a", "Lobby"};
  if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
  return in.ConsumeRandomLengthString(16);
}

template <class M>
void feed(Client& c, const M& m) {
  const std::string b = m.SerializePartialAsString();
  (void)quorle::internal::Access::dispatch(c, *MessageTypeOf(m),
                                           std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

void channelState(Client& c, FuzzedDataProvider& in) {
  MumbleProto::ChannelState m;
  m.set_channel_id(channelId(in));
  if (in.ConsumeBool()) {
    const uint32_t parent = channelId(in);
    if (kParentsFormATree || !closesLoop(c, m.channel_id(), parent)) m.set_parent(parent);
  }
  if (in.ConsumeBool()) m.set_name(name(in));
  auto link = [&] {
    const uint32_t id = channelId(in);
    return kSelfLinksAreSafe || id != m.channel_id() ? std::optional(id) : std::nullopt;
  };
  const int links = kLinkListsAreSymmetric ? in.ConsumeIntegralInRange(0, 3) : 0;
  for (int i = 0; i < links; ++i) {
    if (auto id = link()) m.add_links(*id);
  }
  const int adds = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < adds; ++i) {
    if (auto id = link()) m.add_links_add(*id);
  }
  const int removes = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < removes; ++i) m.add_links_remove(channelId(in));
  if (in.ConsumeBool()) m.set_position(in.ConsumeIntegral<int32_t>());
  if (in.ConsumeBool()) m.set_temporary(in.ConsumeBool());
  feed(c, m);
}

void channelRemove(Client& c, FuzzedDataProvider& in) {
  MumbleProto::ChannelRemove m;
  m.set_channel_id(channelId(in));
  feed(c, m);
}

void userState(Client& c, FuzzedDataProvider& in) {
  MumbleProto::UserState m;
  m.set_session(session(in));
  if (in.ConsumeBool()) m.set_channel_id(channelId(in));
  if (in.ConsumeBool()) m.set_name(name(in));
  if (in.ConsumeBool()) m.set_actor(session(in));
  if (in.ConsumeBool()) m.set_user_id(in.ConsumeIntegral<uint32_t>());
  if (in.ConsumeBool()) m.set_self_mute(in.ConsumeBool());
  feed(c, m);
}

void userRemove(Client& c, FuzzedDataProvider& in) {
  MumbleProto::UserRemove m;
  m.set_session(session(in));
  if (in.ConsumeBool()) m.set_actor(session(in));
  if (in.ConsumeBool()) m.set_reason(name(in));
  if (in.ConsumeBool()) m.set_ban(in.ConsumeBool());
  feed(c, m);
}

// The chain of parents from ch ends. Removed channels can be on it (a user
// still in one keeps it), so the bound is every channel ever made: at most
// one per message.
void parentChain(const ChannelPtr& ch, size_t messages) {
  size_t steps = 0;
  for (ChannelPtr p = ch->Parent(); p; p = p->Parent()) {
    if (++steps > messages + 1) {
      FUZZ_REQUIRE(!kParentsFormATree);
      return;
    }
  }
}

void check(const Client& c, size_t messages) {
  for (const auto& [id, ch] : c.Channels) {
    FUZZ_REQUIRE(ch && ch->ID == id);
    FUZZ_REQUIRE(ch->GetClient().get() == &c);
    for (const auto& [cid, child] : ch->Children) {
      FUZZ_REQUIRE(child && child->ID == cid);
      FUZZ_REQUIRE(child->Parent() == ch);
      auto it = c.Channels.find(cid);
      FUZZ_REQUIRE(it != c.Channels.end() && it->second == child);
    }
    if (auto p = ch->Parent()) {
      auto it = p->Children.find(id);
      FUZZ_REQUIRE(it != p->Children.end() && it->second == ch);
    }
    for (const auto& [lid, l] : ch->Links) {
      FUZZ_REQUIRE(l && l->ID == lid && l != ch);
      if (!kLinkListsAreSymmetric) continue;
      auto it = c.Channels.find(lid);
      FUZZ_REQUIRE(it != c.Channels.end() && it->second == l);
      auto back = l->Links.find(id);
      FUZZ_REQUIRE(back != l->Links.end() && back->second == ch);
    }
    for (const auto& [s, u] : ch->Users) {
      FUZZ_REQUIRE(u && u->Session == s && u->Channel == ch);
      auto it = c.Users.find(s);
      FUZZ_REQUIRE(it != c.Users.end() && it->second == u);
    }
    parentChain(ch, messages);
  }
  // A user whose UserState named an unknown channel (or who came before
  // the root) is in no channel's list; every other one is in the list of
  // the channel it names, checked from the channels' side above.
  for (const auto& [s, u] : c.Users) {
    FUZZ_REQUIRE(u && u->Session == s);
    FUZZ_REQUIRE(u->GetClient().get() == &c);
    if (!u->Channel) continue;
    auto it = u->Channel->Users.find(s);
    FUZZ_REQUIRE(it == u->Channel->Users.end() || it->second == u);
  }
  // Lookups by path walk the children; they must end too.
  (void)c.Channels.Find({"Lobby", "Lobby", "a", "Lobby"});
  (void)c.Users.Find("a");
}

// Reads what each event hands out, so a record freed under it shows up.
class Probe : public EventListener {
 public:
  size_t sum = 0;
  void OnUserChange(const UserChangeEvent& e) override {
    if (e.User) sum += e.User->Name.size() + (e.User->Channel ? e.User->Channel->Name.size() : 0);
    if (e.Actor) sum += e.Actor->Name.size();
  }
  void OnChannelChange(const ChannelChangeEvent& e) override {
    if (!e.Channel) return;
    sum += e.Channel->Name.size() + e.Channel->Children.size() + e.Channel->Links.size();
    for (const auto& [id, l] : e.Channel->Links) sum += l->Name.size();
    if (auto p = e.Channel->Parent()) sum += p->Name.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto config = NewConfig();
  config->Attach(std::make_shared<Probe>());
  auto [a, b] = MemoryPipe();
  auto client = quorle::internal::Access::newClient(config, std::move(a));
  // Most sequences start from a root, as every real session does; some
  // start from nothing.
  if (in.ConsumeIntegralInRange(0, 7) != 0) {
    MumbleProto::ChannelState root;
    root.set_channel_id(0);
    root.set_name("Root");
    feed(*client, root);
  }
  if (in.ConsumeBool()) quorle::internal::state(*client).state_.store(StateSynced);
  for (int n = 0; n < 512 && in.remaining_bytes() > 0; ++n) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0:
      case 1:
        channelState(*client, in);
        break;
      case 2:
        channelRemove(*client, in);
        break;
      case 3:
        userState(*client, in);
        break;
      default:
        userRemove(*client, in);
        break;
    }
    check(*client, static_cast<size_t>(n) + 1);
  }
  client->Conn->Close();
  return 0;
}

// What the real server relays from a SuperUser's mistakes reaches every
// client; none of them may fall over.

#include <gtest/gtest.h>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "session_util.h"
#include "testing/events.h"
#include "testing/murmur.h"
#include "testing/scripted.h"

namespace quorle {
namespace {

using quorletest::Dialled;
using quorletest::DialOptions;
using quorletest::EventLog;
using quorletest::MurmurServer;
using sessiontest::Eventually;
using sessiontest::UniqueName;

TEST(RealServerHostile, ChannelLinkedToItselfThenRemovedLeavesBothClientsUp) {
  auto shared = MurmurServer::Shared();
  ASSERT_TRUE(shared) << shared.error().Message();
  MurmurServer& server = **shared;
  Dialled admin, watcher;
  {
    DialOptions o;
    o.password = server.SuperUserPassword();
    auto c = admin.Dial(server.Address(), "SuperUser", o);
    ASSERT_TRUE(c) << c.error().Message();
    auto d = watcher.Dial(server.Address(), UniqueName("watcher"));
    ASSERT_TRUE(d) << d.error().Message();
  }
  const std::string name = UniqueName("Narcissus");
  MumbleProto::ChannelState make;
  make.set_parent(0);
  make.set_name(name);
  ASSERT_TRUE(admin.client->Conn->WriteProto(make));
  auto find = [&](Dialled& d) {
    ChannelPtr ch;
    EXPECT_TRUE(Eventually([&] {
      d.client->Do([&] { ch = d.client->Channels.Find({name}); });
      return ch != nullptr;
    })) << server.Log();
    return ch;
  };
  const ChannelPtr seen = find(watcher);
  ASSERT_NE(seen, nullptr);
  ASSERT_NE(find(admin), nullptr);

  // The server takes the link to itself and relays it to everyone.
  MumbleProto::ChannelState self;
  self.set_channel_id(seen->ID);
  self.add_links_add(seen->ID);
  ASSERT_TRUE(admin.client->Conn->WriteProto(self));
  // Its creation, then the relayed link (which the mirror does not keep).
  auto linked = [&](Dialled& d) {
    return d.log->WaitFor([&](const EventLog& l) {
      int n = 0;
      for (const auto& e : l.channels()) n += e.event.Channel->ID == seen->ID ? 1 : 0;
      return n >= 2;
    });
  };
  ASSERT_TRUE(linked(watcher)) << server.Log();
  ASSERT_TRUE(linked(admin)) << server.Log();
  watcher.client->Do([&] { EXPECT_FALSE(seen->Links.contains(seen->ID)); });

  MumbleProto::ChannelRemove rm;
  rm.set_channel_id(seen->ID);
  ASSERT_TRUE(admin.client->Conn->WriteProto(rm));
  for (Dialled* d : {&admin, &watcher}) {
    EXPECT_TRUE(Eventually([&] {
      bool gone = false;
      d->client->Do([&] { gone = !d->client->Channels.contains(seen->ID); });
      return gone;
    })) << server.Log();
  }
  // Both still take part: a channel made afterwards reaches them both.
  const std::string after = UniqueName("After");
  make.set_name(after);
  ASSERT_TRUE(admin.client->Conn->WriteProto(make));
  for (Dialled* d : {&admin, &watcher}) {
    EXPECT_TRUE(Eventually([&] {
      bool there = false;
      d->client->Do([&] { there = d->client->Channels.Find({after}) != nullptr; });
      return there;
    })) << server.Log();
    EXPECT_EQ(d->client->State(), StateSynced);
    EXPECT_TRUE(d->log->Disconnects().empty());
  }
}

}  // namespace
}  // namespace quorle

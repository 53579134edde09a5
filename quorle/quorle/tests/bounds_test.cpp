// The bounds on what a server can make the client hold: list entries per
// message, mirrored users and channels, context actions. What is past a
// bound is left out and counted in Client::Dropped.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorle/acl.h"
#include "quorle/bans.h"
#include "quorle/internal/client_state.h"
#include "quorle/textmessage.h"
#include "quorle/userlist.h"
#include "testutil.h"

namespace quorle {
namespace {

using testutil::Harness;

// Root 0 and the users of sessions 1 and 2; every event of the services
// is kept.
struct Session : Harness {
  // The root comes first because both users are placed in channel 0.
  Session() {
    EXPECT_TRUE(channel(0, std::nullopt, "Root"));
    EXPECT_TRUE(user(1, 0, "one"));
    EXPECT_TRUE(user(2, 0, "two"));
  }
  // The last of each kind, null if none came.
  std::shared_ptr<ACL> acl() const { return rec->acls().empty() ? nullptr : rec->acls().back().event.ACL; }
  std::shared_ptr<BanList> bans() const {
    return rec->bans().empty() ? nullptr : rec->bans().back().event.BanList;
  }
  std::shared_ptr<RegisteredUsers> registered() const {
    return rec->userLists().empty() ? nullptr : rec->userLists().back().event.UserList;
  }
  const TextMessageEvent* text() const { return rec->texts().empty() ? nullptr : &rec->texts().back().event; }
};

// Sends lists built by a table of cases, once exactly at the bound and once 10 entries past it.
// Both runs must keep kMaxListEntries, and the second must count 10 as dropped. The unknown-field
// case instead checks that the message text gets through.
TEST(Bounds, ListEntriesOfOneMessage) {
  struct Case {
    std::string what;
    std::function<void(Session&, size_t n)> send;
    // The entries the client kept.
    std::function<size_t(Session&)> kept;
  } cases[] = {
      {"ACL groups",
       [](Session& s, size_t n) {
         MumbleProto::ACL m;
         m.set_channel_id(0);
         // The groups all share one name, yet each counts, since the list keeps repeats.
         for (size_t i = 0; i < n; ++i) m.add_groups()->set_name("g");
         ASSERT_TRUE(s.feed(MsgACL, m));
         // handleACL only stores the list; the event that acl() reads comes with QueryUsers. An
         // empty one will do, as missing names are allowed.
         ASSERT_TRUE(s.feed(MsgQueryUsers, MumbleProto::QueryUsers()));
       },
       [](Session& s) { return s.acl() ? s.acl()->Groups.size() : 0; }},
      {"ACL members of one group",
       [](Session& s, size_t n) {
         MumbleProto::ACL m;
         m.set_channel_id(0);
         auto* g = m.add_groups();
         g->set_name("g");
         // The ids must differ because members end up in a map, where repeats would merge. One
         // entry of n is left for the group.
         for (size_t i = 0; i < n - 1; ++i) g->add_add(static_cast<uint32_t>(i));
         ASSERT_TRUE(s.feed(MsgACL, m));
         ASSERT_TRUE(s.feed(MsgQueryUsers, MumbleProto::QueryUsers()));
       },
       // The group itself is one of the entries.
       [](Session& s) {
         return s.acl() && s.acl()->Groups[0]->UsersAdd ? s.acl()->Groups[0]->UsersAdd->size() + 1 : 0;
       }},
      {"ACL rules and groups together",
       [](Session& s, size_t n) {
         MumbleProto::ACL m;
         m.set_channel_id(0);
         for (size_t i = 0; i < n / 2; ++i) m.add_groups()->set_name(fmt::format("g{}", i));
         // Starting at n / 2 makes the two loops add up to n even when n is odd. The bound then
         // applies to both lists together, not to each alone.
         for (size_t i = n / 2; i < n; ++i) m.add_acls()->set_group("g0");
         ASSERT_TRUE(s.feed(MsgACL, m));
         ASSERT_TRUE(s.feed(MsgQueryUsers, MumbleProto::QueryUsers()));
       },
       [](Session& s) { return s.acl() ? s.acl()->Groups.size() + s.acl()->Rules.size() : 0; }},
      {"BanList",
       [](Session& s, size_t n) {
         MumbleProto::BanList m;
         for (size_t i = 0; i < n; ++i) {
           auto* b = m.add_bans();
           b->set_address(std::string(4, '\x01'));
           b->set_mask(32);
         }
         ASSERT_TRUE(s.feed(MsgBanList, m));
       },
       [](Session& s) { return s.bans() ? s.bans()->size() : 0; }},
      {"UserList",
       [](Session& s, size_t n) {
         MumbleProto::UserList m;
         for (size_t i = 0; i < n; ++i) m.add_users()->set_user_id(static_cast<uint32_t>(i));
         ASSERT_TRUE(s.feed(MsgUserList, m));
       },
       [](Session& s) { return s.registered() ? s.registered()->size() : 0; }},
      {"TextMessage sessions, channels and trees",
       [](Session& s, size_t n) {
         MumbleProto::TextMessage m;
         m.set_message("hi");
         for (size_t i = 0; i < n; ++i) {
           // The three lists share n between them. Repeating ids that exist is fine, because the
           // handler looks up each one and does not merge repeats.
           if (i % 3 == 0) m.add_session(1);
           if (i % 3 == 1) m.add_channel_id(0);
           if (i % 3 == 2) m.add_tree_id(0);
         }
         ASSERT_TRUE(s.feed(MsgTextMessage, m));
       },
       [](Session& s) {
         return s.text() ? s.text()->Users.size() + s.text()->Channels.size() + s.text()->Trees.size() : 0;
       }},
      {"fields the schema does not know",
       [](Session& s, size_t n) {
         MumbleProto::TextMessage m;
         m.set_message("hi");
         std::string bytes = m.SerializeAsString();
         // Field 99, varint 0, n times: kept by the decoder as unknown fields.
         for (size_t i = 0; i < n; ++i) bytes += std::string("\x98\x06\x00", 3);
         ASSERT_TRUE(quorle::internal::Access::dispatch(
             *s.client, MsgTextMessage,
             std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
       },
       [](Session& s) { return s.text() ? static_cast<size_t>(s.text()->Message == "hi") : 0; }},
  };
  for (const auto& c : cases) {
    for (size_t n : {kMaxListEntries, kMaxListEntries + 10}) {
      SCOPED_TRACE(c.what + " x " + std::to_string(n));
      // A fresh session for each run starts the drop counter and the recorded events from nothing.
      Session s;
      c.send(s, n);
      if (c.what == "fields the schema does not know") {
        EXPECT_EQ(c.kept(s), 1u);
      } else {
        EXPECT_EQ(c.kept(s), kMaxListEntries);
      }
      // Gives 0 at the bound and 10 past it, so cutting one entry too early fails as well.
      EXPECT_EQ(s.client->Dropped.ListEntries.load(), n - kMaxListEntries);
    }
  }
}

TEST(Bounds, PackedListIsCutToo) {
  Session s;
  MumbleProto::ChannelState m;
  m.set_channel_id(0);
  // A packed list: one field, many elements.
  std::string packed;
  // The value 1 takes one byte as a varint, so the byte count equals the number of elements.
  for (size_t i = 0; i < kMaxListEntries + 7; ++i) packed += '\x01';
  std::string bytes = m.SerializeAsString();
  // The tag is 4 * 8 + 2 = 34, or 22 in hex.
  bytes += '\x22';  // field 4 (links), length-delimited
  // Writes the length as a varint, low seven bits first, with the high bit set while more follow:
  // 300 becomes AC 02.
  for (size_t v = packed.size(); v > 0; v >>= 7)
    bytes += static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
  bytes += packed;
  // Channel 1 must exist before the message arrives, so that the link to it can be checked below.
  ASSERT_TRUE(s.channel(1, 0, "linked"));
  ASSERT_TRUE(quorle::internal::Access::dispatch(
      *s.client, MsgChannelState, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  EXPECT_EQ(s.client->Dropped.ListEntries.load(), 7u);
  EXPECT_TRUE(s.client->Channels.at(0)->Links.contains(1));
  // Bytes that are no message are refused as before, whatever their size.
  const std::string cut = "\x22\x05\x01\x01";
  EXPECT_FALSE(quorle::internal::Access::dispatch(
      *s.client, MsgChannelState, std::span(reinterpret_cast<const uint8_t*>(cut.data()), cut.size())));
}

// Fills the channels, users and context actions past their bounds and checks that the extra ones
// are counted while each message still succeeds. It then checks that a full mirror accepts updates
// and reuses freed room.
TEST(Bounds, MirroredMaps) {
  Session s;
  // Root and two users are there already.
  for (uint32_t id = 1; id < kMaxChannels + 5; ++id) ASSERT_TRUE(s.channel(id, 0));
  EXPECT_EQ(s.client->Channels.size(), kMaxChannels);
  EXPECT_EQ(s.client->Dropped.Channels.load(), 5u);
  // One less than the bound, because the root is a channel but not its own child.
  EXPECT_EQ(s.client->Channels.at(0)->Children.size(), kMaxChannels - 1);
  // Sessions 3 to kMaxUsers + 5 add kMaxUsers + 3 users to the two already there, again 5 too
  // many.
  for (uint32_t session = 3; session < kMaxUsers + 6; ++session) ASSERT_TRUE(s.user(session, 0));
  EXPECT_EQ(s.client->Users.size(), kMaxUsers);
  EXPECT_EQ(s.client->Dropped.Users.load(), 5u);
  EXPECT_EQ(s.client->Channels.at(0)->Users.size(), kMaxUsers);
  // What is mirrored still changes.
  ASSERT_TRUE(s.user(3, 5, "renamed"));
  EXPECT_EQ(s.client->Users.at(3)->Name, "renamed");
  EXPECT_EQ(s.client->Users.at(3)->Channel, s.client->Channels.at(5));
  // Room made by a removal is taken again.
  MumbleProto::UserRemove rm;
  rm.set_session(4);
  ASSERT_TRUE(s.feed(MsgUserRemove, rm));
  // A session number not used before, so it can get in only through the place that session 4 left.
  ASSERT_TRUE(s.user(kMaxUsers + 10, 0));
  EXPECT_TRUE(s.client->Users.contains(kMaxUsers + 10));

  for (size_t i = 0; i < kMaxContextActions + 4; ++i) {
    MumbleProto::ContextActionModify m;
    // The names must differ: a repeated Add is ignored without being counted as dropped.
    m.set_action(fmt::format("a{}", i));
    m.set_operation(MumbleProto::ContextActionModify::Add);
    ASSERT_TRUE(s.feed(MsgContextActionModify, m));
  }
  EXPECT_EQ(s.client->ContextActions.size(), kMaxContextActions);
  EXPECT_EQ(s.client->Dropped.ContextActions.load(), 4u);
}

}  // namespace
}  // namespace quorle

/*
 * Feeds protocol messages straight into a client and checks the copy of the server's users and
 * channels it builds, together with the events it reports. Most tests start from Tree, whose own
 * events are cleared once it is built, so recorded counts and indexes begin with the test's
 * messages. A message goes in through feed or the channel and user shortcuts; the result tells
 * whether the client took it, the recorder holds the events and the client holds the records.
 * LinkSets and ExpectTree check the mirror as a whole, for two-sided links and for paths up to the
 * root, and report failures themselves while walking it. Records are shared pointers, so a test
 * can hold one across its removal, or watch through a weak pointer that it is freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/stack.h"
#include "testutil.h"

namespace quorle {
namespace {

using testutil::Harness;

// Root 0 with children 1 "A" (child 3 "B") and 2 "C".
struct Tree : Harness {
  // Parents go in before their children. MoveKeepsTreeConsistent shows that an unknown parent id
  // gives no parent and no error, so a wrong order here could build another tree without a call
  // failing.
  Tree() {
    EXPECT_TRUE(channel(0, std::nullopt, "Root"));
    EXPECT_TRUE(channel(1, 0, "A"));
    EXPECT_TRUE(channel(2, 0, "C"));
    EXPECT_TRUE(channel(3, 1, "B"));
    rec->Clear();
  }
  // Returns a shared pointer, so a record fetched before its removal can still be inspected
  // afterwards. The id must be in the mirror at the time of the call.
  ChannelPtr ch(uint32_t id) { return client->Channels.at(id); }
};

TEST(Mirror, NewUserInAnotherChannel) {
  Tree t;
  ASSERT_TRUE(t.user(5, 2, "alice"));
  ASSERT_EQ(t.rec->users().size(), 1u);
  const auto& e = t.rec->users()[0].event;
  EXPECT_TRUE(e.Type.Has(UserChangeConnected | UserChangeChannel | UserChangeName));
  auto u = t.client->Users.at(5);
  // Membership is kept on two sides, the user's Channel and the channel's Users. Both must name
  // channel 2, and the root must not list the user as well.
  EXPECT_EQ(u->Channel, t.ch(2));
  EXPECT_TRUE(t.ch(2)->Users.contains(5));
  EXPECT_FALSE(t.ch(0)->Users.contains(5));
  EXPECT_EQ(u->GetClient(), t.client);
}

TEST(Mirror, RepeatedValuesGiveTypeZero) {
  Tree t;
  MumbleProto::UserState m;
  m.set_session(5);
  m.set_name("bob");
  m.set_mute(false);
  m.set_channel_id(1);
  ASSERT_TRUE(t.feed(MsgUserState, m));
  // The identical message is accepted and still reports an event, but with no bits set: name, mute
  // and channel already hold these values. Event 0 is the connection, event 1 this repeat.
  ASSERT_TRUE(t.feed(MsgUserState, m));
  ASSERT_EQ(t.rec->users().size(), 2u);
  EXPECT_EQ(t.rec->users()[1].event.Type.value, 0);
  EXPECT_TRUE(t.ch(1)->Users.contains(5));
}

TEST(Mirror, UserStateBits) {
  struct Case {
    std::string name;
    std::function<void(MumbleProto::UserState&)> set;
    // Compared for equality, not with Has, so a stray extra bit fails the case too. The cases
    // marked "always" expect their bit because the field is present, and those wanting 0 still
    // expect an event.
    UserChangeType want;
  } cases[] = {
      {"mute", [](auto& m) { m.set_mute(true); }, UserChangeAudio},
      {"self deaf", [](auto& m) { m.set_self_deaf(true); }, UserChangeAudio},
      {"texture always", [](auto& m) { m.set_texture(""); }, UserChangeTexture},
      {"comment", [](auto& m) { m.set_comment("hi"); }, UserChangeComment},
      {"comment hash always", [](auto& m) { m.set_comment_hash("h"); }, UserChangeComment},
      {"hash has no bit", [](auto& m) { m.set_hash("abc"); }, UserChangeType(0)},
      {"priority", [](auto& m) { m.set_priority_speaker(true); }, UserChangePrioritySpeaker},
      {"recording", [](auto& m) { m.set_recording(true); }, UserChangeRecording},
      {"registered", [](auto& m) { m.set_user_id(12); }, UserChangeRegistered},
      {"move", [](auto& m) { m.set_channel_id(3); }, UserChangeChannel},
      {"plugin ignored", [](auto& m) { m.set_plugin_identity("x"); }, UserChangeType(0)},
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_TRUE(t.user(5, 0, "u"));
    MumbleProto::UserState m;
    m.set_session(5);
    c.set(m);
    ASSERT_TRUE(t.feed(MsgUserState, m)) << c.name;
    // The first event is the user's connection and the second the change under test, hence index 1
    // below.
    ASSERT_EQ(t.rec->users().size(), 2u) << c.name;
    EXPECT_EQ(t.rec->users()[1].event.Type, c.want) << c.name;
  }
}

TEST(Mirror, HashesAndValuesExcludeEachOther) {
  Tree t;
  ASSERT_TRUE(t.user(5, 0, "u"));
  MumbleProto::UserState m;
  m.set_session(5);
  m.set_comment("text");
  m.set_comment_hash("hash");  // the hash wins
  // Both fields travel in one message, so this covers precedence within a message; the channel
  // half below covers a later message overriding what an earlier one stored.
  ASSERT_TRUE(t.feed(MsgUserState, m));
  auto u = t.client->Users.at(5);
  EXPECT_EQ(u->Comment, "");
  EXPECT_EQ(u->CommentHash, "hash");

  MumbleProto::ChannelState c;
  c.set_channel_id(1);
  c.set_description_hash("dh");
  ASSERT_TRUE(t.feed(MsgChannelState, c));
  EXPECT_EQ(t.ch(1)->DescriptionHash, "dh");
  // Clearing drops the hash from the reused message, so that the description arrives alone and has
  // to displace the stored hash by itself. It also wipes the channel id, which must be set again.
  c.Clear();
  c.set_channel_id(1);
  c.set_description("words");
  ASSERT_TRUE(t.feed(MsgChannelState, c));
  EXPECT_EQ(t.ch(1)->Description, "words");
  EXPECT_EQ(t.ch(1)->DescriptionHash, "");
}

TEST(Mirror, Unregistration) {
  Tree t;
  MumbleProto::UserState m;
  m.set_session(5);
  m.set_user_id(0xFFFFFFFFu);  // first message: stored as given
  ASSERT_TRUE(t.feed(MsgUserState, m));
  EXPECT_EQ(t.client->Users.at(5)->UserID, 0xFFFFFFFFu);
  // A real id comes first, so that the next message is a change from registered to unregistered.
  // The same 0xFFFFFFFF that was stored literally for a new user now sets the unregistered bit and
  // leaves UserID at 0.
  m.set_user_id(9);
  ASSERT_TRUE(t.feed(MsgUserState, m));
  m.set_user_id(0xFFFFFFFFu);
  ASSERT_TRUE(t.feed(MsgUserState, m));
  EXPECT_TRUE(t.rec->users().back().event.Type.Has(UserChangeUnregistered));
  EXPECT_EQ(t.client->Users.at(5)->UserID, 0u);
  EXPECT_FALSE(t.client->Users.at(5)->IsRegistered());
}

TEST(Mirror, UnknownChannelLeavesUserNowhereAndSessionGoesOn) {
  Tree t;
  ASSERT_TRUE(t.user(5, 1, "u"));
  // The move fails halfway: user 5 is taken out of channel 1's Users, yet its Channel field still
  // points to channel 1. Code that handles this error must not assume that the two sides agree.
  auto r = t.user(5, 99);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == errInvalidProtobuf);
  auto u = t.client->Users.at(5);
  EXPECT_EQ(u->Channel, t.ch(1));
  for (auto& [id, ch] : t.client->Channels) EXPECT_FALSE(ch->Users.contains(5)) << id;
  const size_t events = t.rec->users().size();
  ASSERT_TRUE(t.user(5, 2));  // the state lock was released
  EXPECT_EQ(t.rec->users().size(), events + 1);
  EXPECT_TRUE(t.ch(2)->Users.contains(5));
}

TEST(Mirror, UserStateErrors) {
  Tree t;
  MumbleProto::UserState noSession;
  noSession.set_name("x");
  auto r = t.feed(MsgUserState, noSession);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == errIncompleteProtobuf);

  // An actor that is not in the mirror makes the whole message an error, and no event is reported.
  // A missing session is told apart from it by the incomplete error above.
  MumbleProto::UserState badActor;
  badActor.set_session(5);
  badActor.set_actor(77);
  r = t.feed(MsgUserState, badActor);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == errInvalidProtobuf);
  EXPECT_TRUE(t.rec->users().empty());

  // With no root channel a new user has nowhere to go and the message fails, but the record is
  // already in Users by then. An error does not mean that nothing was stored.
  Harness noRoot;
  r = noRoot.user(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == errInvalidProtobuf);
  EXPECT_TRUE(noRoot.client->Users.contains(1));
}

TEST(Mirror, UserRemoveVariants) {
  struct Case {
    std::string name;
    bool actor, ban, reason;
    // The raw bit value, so the cases pin the numbers as well as the names. Leaving gives 2, an
    // actor adds 4 and a ban adds 8: kicked is 2 + 4 = 6, banned by an actor 2 + 4 + 8 = 14,
    // banned without one 2 + 8 = 10.
    int64_t type;
  } cases[] = {
      {"left", false, false, false, 2},
      {"kicked", true, false, true, 6},
      {"banned by actor", true, true, false, 14},
      {"banned, no actor", false, true, false, 10},
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_TRUE(t.user(5, 1, "u"));
    ASSERT_TRUE(t.user(6, 1, "admin"));
    // Taken before the removal, since afterwards the map no longer has session 5 and the event's
    // User could not be compared with anything.
    auto u = t.client->Users.at(5);
    MumbleProto::UserRemove m;
    m.set_session(5);
    if (c.actor) m.set_actor(6);
    if (c.ban) m.set_ban(true);
    if (c.reason) m.set_reason("bye");
    ASSERT_TRUE(t.feed(MsgUserRemove, m)) << c.name;
    const auto& e = t.rec->users().back().event;
    EXPECT_EQ(e.Type.value, c.type) << c.name;
    EXPECT_EQ(e.User, u);
    EXPECT_EQ(e.Actor != nullptr, c.actor) << c.name;
    EXPECT_EQ(e.String, c.reason ? "bye" : "") << c.name;
    EXPECT_FALSE(t.client->Users.contains(5));
    EXPECT_FALSE(t.ch(1)->Users.contains(5));
    EXPECT_EQ(u->Channel, t.ch(1));  // the removed record keeps its fields
    EXPECT_EQ(u->GetClient(), nullptr);
  }
  Tree t;
  MumbleProto::UserRemove unknown;
  unknown.set_session(42);
  EXPECT_FALSE(t.feed(MsgUserRemove, unknown));
}

// The back-references of many users share a few locks: other threads read
// them while the read task removes the users (run under TSan to see the
// locking), and each read is the client or nothing, never a torn value.
TEST(Mirror, BackReferencesReadWhileUsersAreRemoved) {
  Tree t;
  std::vector<UserPtr> users;
  // Sessions 10 to 137 make 128 users, and s % 4 spreads them over the tree's channels 0 to 3. The
  // vector is complete before the readers start and does not change afterwards, so they can walk
  // it without a lock.
  for (uint32_t s = 10; s < 138; ++s) {
    ASSERT_TRUE(t.user(s, s % 4, "u"));
    users.push_back(t.client->Users.at(s));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (const auto& u : users) {
          const ClientPtr c = u->GetClient();
          // Null is a valid answer, as the user may have been removed already. Only a pointer that
          // is neither null nor this client counts as torn.
          if (c && c != t.client) torn.fetch_add(1);
        }
      }
    });
  }
  for (const auto& u : users) {
    MumbleProto::UserRemove m;
    m.set_session(u->Session);
    ASSERT_TRUE(t.feed(MsgUserRemove, m));
  }
  // The flag must be set before the vector is cleared: destroying a jthread joins it, and these
  // loops look at the flag, not at a stop token, so the join would otherwise never return.
  stop = true;
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  for (const auto& u : users) EXPECT_EQ(u->GetClient(), nullptr) << u->Session;
  EXPECT_TRUE(t.client->Users.empty());
}

TEST(Mirror, ChannelStateBits) {
  struct Case {
    std::string name;
    std::function<void(MumbleProto::ChannelState&)> set;
    ChannelChangeType want;
  } cases[] = {
      {"rename", [](auto& m) { m.set_name("Z"); }, ChannelChangeName},
      {"same name", [](auto& m) { m.set_name("A"); }, ChannelChangeType(0)},
      {"move", [](auto& m) { m.set_parent(2); }, ChannelChangeMoved},
      {"same parent", [](auto& m) { m.set_parent(0); }, ChannelChangeType(0)},
      {"position", [](auto& m) { m.set_position(3); }, ChannelChangePosition},
      {"max users always", [](auto& m) { m.set_max_users(0); }, ChannelChangeMaxUsers},
      {"temporary never", [](auto& m) { m.set_temporary(true); }, ChannelChangeType(0)},
      {"description", [](auto& m) { m.set_description("d"); }, ChannelChangeDescription},
  };
  for (const auto& c : cases) {
    Tree t;
    MumbleProto::ChannelState m;
    // Channel 1 is called A and sits under the root, which is why the "same name" case sends A and
    // the "same parent" case sends 0.
    m.set_channel_id(1);
    c.set(m);
    ASSERT_TRUE(t.feed(MsgChannelState, m)) << c.name;
    // A message that changes nothing still yields one event, with type 0. The tree's own events
    // were cleared, so the one under test is at index 0.
    ASSERT_EQ(t.rec->channels().size(), 1u) << c.name;
    EXPECT_EQ(t.rec->channels()[0].event.Type, c.want) << c.name;
  }
}

// A move touches three places: the old parent's Children, the new parent's Children and the
// channel's Parent. An unknown parent detaches the channel from the old one as well, unlike a move
// that would close a loop, where the old parent stays.
TEST(Mirror, MoveKeepsTreeConsistent) {
  Tree t;
  MumbleProto::ChannelState m;
  m.set_channel_id(3);
  m.set_parent(2);
  ASSERT_TRUE(t.feed(MsgChannelState, m));
  EXPECT_FALSE(t.ch(1)->Children.contains(3));
  EXPECT_TRUE(t.ch(2)->Children.contains(3));
  EXPECT_EQ(t.ch(3)->Parent(), t.ch(2));
  m.set_parent(1234);  // unknown parent: no parent, not an error
  ASSERT_TRUE(t.feed(MsgChannelState, m));
  EXPECT_EQ(t.ch(3)->Parent(), nullptr);
  EXPECT_FALSE(t.ch(2)->Children.contains(3));
}

TEST(Mirror, Links) {
  Tree t;
  MumbleProto::ChannelState m;
  m.set_channel_id(3);
  m.add_links(2);
  m.add_links(99);
  ASSERT_TRUE(t.feed(MsgChannelState, m));
  // The list named 2 and 99. There is no channel 99, so it is skipped without an error and one
  // link remains, recorded on both sides.
  EXPECT_EQ(t.ch(3)->Links.size(), 1u);
  EXPECT_TRUE(t.ch(3)->Links.contains(2));
  EXPECT_TRUE(t.ch(2)->Links.contains(3));
  EXPECT_TRUE(t.rec->channels().back().event.Type.Has(ChannelChangeLinks));

  m.Clear();
  m.set_channel_id(1);
  // links_add adds to what is there, while links replaces it. Channel 2 keeps its link to 3 and
  // gains one to 1.
  m.add_links_add(2);
  ASSERT_TRUE(t.feed(MsgChannelState, m));
  EXPECT_TRUE(t.ch(1)->Links.contains(2));
  EXPECT_TRUE(t.ch(2)->Links.contains(1));
  m.Clear();
  m.set_channel_id(2);
  // The link was made from channel 1's side and is removed here from channel 2's, so either end
  // can undo it. The unknown 77 is ignored.
  m.add_links_remove(1);
  m.add_links_remove(77);
  ASSERT_TRUE(t.feed(MsgChannelState, m));
  EXPECT_FALSE(t.ch(1)->Links.contains(2));
  EXPECT_FALSE(t.ch(2)->Links.contains(1));
}

// Each channel's links by id, and whether every link is to the record filed
// under that id and is known to the other side as well.
std::map<uint32_t, std::set<uint32_t>> LinkSets(const Client& c) {
  std::map<uint32_t, std::set<uint32_t>> out;
  for (const auto& [id, ch] : c.Channels) {
    for (const auto& [lid, l] : ch->Links) {
      // An entry appears only for a channel that has a link, so an empty map means that no channel
      // is linked at all, which is what the cases with an empty want rely on.
      out[id].insert(lid);
      auto it = c.Channels.find(lid);
      EXPECT_TRUE(it != c.Channels.end() && it->second == l)
          << id << " links a channel not in the mirror: " << lid;
      // The pointers are compared, not just the ids: a link to a stale record whose id has since
      // been given to another channel would fail. The contains test comes first because at throws
      // on a missing id.
      EXPECT_TRUE(l->Links.contains(id) && l->Links.at(id) == ch) << id << " -> " << lid << " is one-sided";
    }
  }
  return out;
}

TEST(Mirror, LinkListsKeepBothSides) {
  auto links = [](uint32_t id, std::vector<uint32_t> ids) {
    MumbleProto::ChannelState m;
    m.set_channel_id(id);
    for (uint32_t l : ids) m.add_links(l);
    return m;
  };
  auto add = [](uint32_t id, std::vector<uint32_t> ids) {
    MumbleProto::ChannelState m;
    m.set_channel_id(id);
    for (uint32_t l : ids) m.add_links_add(l);
    return m;
  };
  struct Case {
    std::string what;
    // Fed in order, each applied to what the earlier ones left. For example add(1, {2, 3}) links
    // 1-2 and 1-3; links(1, {3, 0}) then drops 2, keeps 3 and adds 0, leaving 0-1 and 1-3.
    std::vector<MumbleProto::ChannelState> msgs;
    std::optional<uint32_t> remove;
    std::map<uint32_t, std::set<uint32_t>> want;
  } cases[] = {
      {"a list links the named side too", {links(3, {2, 99})}, std::nullopt, {{2, {3}}, {3, {2}}}},
      {"a list replaces: dropped ones forget, new ones learn",
       {add(1, {2, 3}), links(1, {3, 0})},
       std::nullopt,
       {{0, {1}}, {1, {0, 3}}, {3, {1}}}},
      {"a list of one side drops the link another list made",
       {links(2, {1}), links(1, {3})},
       std::nullopt,
       {{1, {3}}, {3, {1}}}},
      {"itself in a list is skipped", {links(1, {1, 2})}, std::nullopt, {{1, {2}}, {2, {1}}}},
      {"a list naming only itself unlinks the rest", {add(1, {2}), links(1, {1})}, std::nullopt, {}},
      {"removing a channel a list named", {links(2, {3}), links(1, {3})}, 3, {}},
      {"removing the channel whose list named others", {links(3, {1, 2})}, 3, {}},
      {"removal leaves the other links", {links(2, {3, 1}), add(1, {3})}, 3, {{1, {2}}, {2, {1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    for (const auto& m : c.msgs) ASSERT_TRUE(t.feed(MsgChannelState, m));
    // The removal comes after all the messages. In the last case they leave 2-3, 1-2 and 1-3, and
    // removing 3 must take two of these links and spare 1-2.
    if (c.remove) {
      MumbleProto::ChannelRemove rm;
      rm.set_channel_id(*c.remove);
      ASSERT_TRUE(t.feed(MsgChannelRemove, rm));
    }
    EXPECT_EQ(LinkSets(*t.client), c.want);
  }
}

// Removed channels that were linked to each other must not keep each other
// alive once the session is gone, however the links were made and in
// whatever order the channels go.
TEST(Mirror, RemovedLinkedChannelsDieWithTheSession) {
  struct Case {
    std::string what;
    bool lists;  // each names the next in a list; otherwise through links_add
    std::vector<uint32_t> removed;
  } cases[] = {
      {"lists, all removed", true, {5, 7, 9}},
      {"lists, removed backwards", true, {9, 7, 5}},
      {"lists, one left", true, {5, 9}},
      {"added, all removed", false, {7, 5, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Held by pointer so that the session can be destroyed inside the loop body, before the weak
    // pointers are checked.
    auto t = std::make_unique<Tree>();
    std::vector<std::weak_ptr<Channel>> ring;
    for (uint32_t id : {5u, 7u, 9u}) {
      ASSERT_TRUE(t->channel(id, 0, "ring"));
      // Only a weak pointer is kept; a shared one held here would itself keep the channel alive
      // and defeat the check at the end.
      ring.push_back(t->ch(id));
    }
    // The two ways end differently. With lists, 7's list drops 5 and 9's list drops 7, leaving
    // just 5-9; with links_add all three pairs stay. Links are shared pointers, so two removed
    // channels still linked to each other would form a cycle that never frees.
    for (auto [id, next] : {std::pair{5u, 7u}, {7u, 9u}, {9u, 5u}}) {
      MumbleProto::ChannelState m;
      m.set_channel_id(id);
      if (c.lists) {
        m.add_links(next);
      } else {
        m.add_links_add(next);
      }
      ASSERT_TRUE(t->feed(MsgChannelState, m));
    }
    for (uint32_t id : c.removed) {
      MumbleProto::ChannelRemove rm;
      rm.set_channel_id(id);
      ASSERT_TRUE(t->feed(MsgChannelRemove, rm));
      for (const auto& [lid, l] : LinkSets(*t->client))
        EXPECT_FALSE(l.contains(id)) << lid << " still links it";
    }
    t.reset();
    for (size_t i = 0; i < ring.size(); ++i) EXPECT_TRUE(ring[i].expired()) << "ring channel " << i;
  }
}

TEST(Mirror, ChannelRemove) {
  Tree t;
  MumbleProto::ChannelState link;
  link.set_channel_id(2);
  link.add_links_add(3);
  ASSERT_TRUE(t.feed(MsgChannelState, link));
  // Planted directly in the client's state, so that there is a cached entry for the removal to
  // drop. Left behind, it could be taken for the permissions of a later channel with the same id.
  quorle::internal::state(*t.client).permissions[3] = Permission(4);
  ASSERT_TRUE(t.user(5, 3, "u"));
  auto three = t.ch(3);
  MumbleProto::ChannelRemove rm;
  rm.set_channel_id(3);
  ASSERT_TRUE(t.feed(MsgChannelRemove, rm));
  EXPECT_FALSE(t.client->Channels.contains(3));
  EXPECT_FALSE(t.ch(1)->Children.contains(3));
  EXPECT_FALSE(t.ch(2)->Links.contains(3));
  EXPECT_FALSE(quorle::internal::state(*t.client).permissions.contains(3));
  EXPECT_EQ(three->GetClient(), nullptr);
  EXPECT_TRUE(three->Users.contains(5));  // left as it was
  EXPECT_EQ(t.rec->channels().back().event.Type, ChannelChangeRemoved);
  EXPECT_EQ(t.rec->channels().back().event.Channel, three);

  const size_t before = t.client->Channels.size();
  // A second removal of the same id is an error and must leave the map as it was.
  rm.set_channel_id(3);
  auto r = t.feed(MsgChannelRemove, rm);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == errInvalidProtobuf);
  EXPECT_EQ(t.client->Channels.size(), before);
}

// Every channel reaches the root going up, in no more steps than there are
// channels, and is among its parent's children.
void ExpectTree(const Client& c) {
  for (const auto& [id, ch] : c.Channels) {
    size_t steps = 0;
    ChannelPtr p = ch;
    // The step limit turns a loop into a failure instead of a hang: with four channels the walk
    // gives up after five steps, and p is then not the root. A chain that ends in a channel
    // without a parent leaves p null and fails as well.
    while (p && !p->IsRoot() && steps <= c.Channels.size()) {
      ChannelPtr up = p->Parent();
      if (up) {
        EXPECT_TRUE(up->Children.contains(p->ID)) << p->ID;
      }
      p = up;
      ++steps;
    }
    EXPECT_TRUE(p && p->IsRoot()) << "channel " << id << " does not reach the root";
  }
}

TEST(Mirror, ParentLoopsKeepTheTree) {
  // Tree: root 0 > A 1 > B 3, root 0 > C 2.
  struct Case {
    std::string what;
    uint32_t id;
    uint32_t parent;
    uint32_t keeps;  // the parent the channel has afterwards
    bool created;
  } cases[] = {
      {"A under its child B", 1, 3, 0, false},     {"A under itself", 1, 1, 0, false},
      {"B under itself", 3, 3, 1, false},          {"root under its grandchild", 0, 3, 0, false},
      {"new channel under itself", 9, 9, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    // The message succeeds even though its parent is refused: the channel keeps its old parent, or
    // goes under the root if it is new, and the event must not claim a move.
    ASSERT_TRUE(t.channel(c.id, c.parent, "x"));
    ASSERT_EQ(t.rec->channels().size(), 1u);
    const auto& e = t.rec->channels()[0].event;
    EXPECT_FALSE(e.Type.Has(ChannelChangeMoved)) << e.Type.value;
    EXPECT_EQ(e.Type.Has(ChannelChangeCreated), c.created);
    // The root has no parent to compare with, so its keeps value is not used.
    if (c.id == 0) {
      EXPECT_EQ(t.ch(0)->Parent(), nullptr);
    } else {
      EXPECT_EQ(t.ch(c.id)->Parent(), t.ch(c.keeps));
      EXPECT_TRUE(t.ch(c.keeps)->Children.contains(c.id));
    }
    EXPECT_FALSE(t.ch(c.id)->Children.contains(c.id));
    ExpectTree(*t.client);
    // A name path through the would-be loop ends.
    EXPECT_EQ(t.client->Channels.Find(std::vector<std::string>(1000, "x")), nullptr);
  }
  // A move that closes no loop is still a move.
  Tree t;
  ASSERT_TRUE(t.channel(3, 2));
  EXPECT_TRUE(t.rec->channels().back().event.Type.Has(ChannelChangeMoved));
  EXPECT_EQ(t.ch(3)->Parent(), t.ch(2));
  ExpectTree(*t.client);
}

// A removed channel that a user still holds keeps its place above the
// channels that were under it, so a loop can also close through it.
TEST(Mirror, ParentLoopThroughARemovedChannelKeepsTheTree) {
  // Tree: root 0 > A 1 > B 3, root 0 > C 2; then D 7 under B, C under D,
  // a user in D, and D removed: C's parent is still D, and D's is B.
  Tree t;
  ASSERT_TRUE(t.channel(7, 3, "D"));
  ASSERT_TRUE(t.channel(2, 7));
  ASSERT_TRUE(t.user(5, 7, "in D"));
  MumbleProto::ChannelRemove rm;
  rm.set_channel_id(7);
  ASSERT_TRUE(t.feed(MsgChannelRemove, rm));
  // Makes sure that the setup holds: channel 7 is gone from the map, yet channel 2 still reaches
  // it through Parent. Without this the loop below would not run through a removed record.
  ASSERT_EQ(t.ch(2)->Parent()->ID, 7u);

  // Going up from 2 leads to 7 and then 3, so accepting this would close 3 > 2 > 7 > 3. The check
  // has to follow Parent pointers, because a search of the Channels map would miss 7.
  ASSERT_TRUE(t.channel(3, 2));  // B under C would put B above itself
  EXPECT_EQ(t.ch(3)->Parent(), t.ch(1));
  EXPECT_TRUE(t.ch(1)->Children.contains(3));
  EXPECT_FALSE(t.ch(2)->Children.contains(3));
  // ExpectTree does not fit here: removal takes 7 out of 3's Children while 7's Parent still leads
  // to 3, so its check of both sides would fail. The path is 2, 7, 3, 1, 0, four steps, well
  // within the limit of 10.
  size_t steps = 0;
  ChannelPtr p = t.ch(2);
  while (p && !p->IsRoot() && steps < 10) {
    p = p->Parent();
    ++steps;
  }
  EXPECT_TRUE(p && p->IsRoot()) << "C does not reach the root";
}

TEST(Mirror, FindWalksAPathOfAnyLength) {
  testutil::Harness h;
  ASSERT_TRUE(h.channel(0, std::nullopt, "Root"));
  constexpr uint32_t kDepth = 99'999;
  // Builds a single chain in which channel n hangs under n - 1, all with the same name, so a
  // path's length alone decides where it ends.
  for (uint32_t id = 1; id <= kDepth; ++id) ASSERT_TRUE(h.channel(id, id - 1, "x"));
  struct Walk {
    const Channels* channels;
    std::vector<std::string> path;
    ChannelPtr found;
  } full{&h.client->Channels, std::vector<std::string>(kDepth, "x"), nullptr},
      longer{&h.client->Channels, std::vector<std::string>(kDepth + 1, "x"), nullptr};
  // On a thread with a small stack: the walk's depth must not use it up.
  for (Walk* w : {&full, &longer})
    ASSERT_TRUE(basetest::RunOnSmallStack([w] { w->found = w->channels->Find(w->path); }));
  // The root's name is not part of a path, so 99,999 names lead exactly to channel 99,999. One
  // name more runs past the end of the chain and finds nothing.
  EXPECT_EQ(full.found, h.client->Channels.at(kDepth));
  EXPECT_EQ(longer.found, nullptr);
}

TEST(Mirror, Find) {
  Tree t;
  // An empty path is the root itself, and other paths start at its children. On a client without a
  // root, as at the end of this test, the empty path gives null.
  EXPECT_EQ(t.client->Channels.Find({}), t.ch(0));
  EXPECT_EQ(t.client->Channels.Find({"A", "B"}), t.ch(3));
  EXPECT_EQ(t.client->Channels.Find({"A", "nope"}), nullptr);
  EXPECT_EQ(t.client->Channels.Find({"nope"}), nullptr);
  ASSERT_TRUE(t.user(5, 1, "carol"));
  EXPECT_EQ(t.client->Users.Find("carol"), t.client->Users.at(5));
  // Names are matched with regard to case.
  EXPECT_EQ(t.client->Users.Find("Carol"), nullptr);
  Harness empty;
  EXPECT_EQ(empty.client->Channels.Find({}), nullptr);
}

TEST(Mirror, NoEventsBeforeSync) {
  Harness h(false);
  ASSERT_TRUE(h.channel(0, std::nullopt, "Root"));
  ASSERT_TRUE(h.channel(1, 0, "A"));
  ASSERT_TRUE(h.user(1, 1, "x"));
  MumbleProto::UserRemove rm;
  rm.set_session(1);
  ASSERT_TRUE(h.feed(MsgUserRemove, rm));
  EXPECT_TRUE(h.rec->users().empty());
  EXPECT_TRUE(h.rec->channels().empty());
  // Events are held back before synchronisation, but the records are not: both channels are in the
  // mirror, and the user's removal above was carried out without a report.
  EXPECT_EQ(h.client->Channels.size(), 2u);
}

}  // namespace
}  // namespace quorle

// What each request and each writeMessage puts on the wire, decoded and
// compared field by field with presence.

#include <functional>
#include <set>

#include "quorle/voicetarget.h"
#include "services_util.h"

namespace quorle::svctest {
namespace {

using Want = std::shared_ptr<google::protobuf::Message>;

// Parses protobuf text into an M and returns it as the base Message, so that one table can hold
// expectations of many message types.
template <class M>
Want W(const std::string& text) {
  return std::make_shared<M>(parseText<M>(text));
}

// One row of the table: act makes a single request on a new session, and want is the one frame
// that it must produce. The name shows up in the trace when a row fails.
struct Case {
  std::string name;
  std::function<void(Session&)> act;
  Want want;
};

namespace mp = MumbleProto;

// The expected text lists exactly the fields that must be present. A row with "mute: false",
// "position: 0" or an empty string therefore demands that the field is sent although it holds its
// default value. Texts with a zero byte are built with an explicit length, since a plain C string
// would end there: "\0\x01" with length 2 gives the bytes 0 and 1.
std::vector<Case> requestCases() {
  return {
      // User
      {"SetTexture", [](Session& s) { s.u(5)->SetTexture(std::string("\0\x01", 2)); },
       W<mp::UserState>(R"(session: 5 texture: "\000\001")")},
      {"SetTexture empty", [](Session& s) { s.u(5)->SetTexture(""); },
       W<mp::UserState>(R"(session: 5 texture: "")")},
      {"SetPrioritySpeaker false", [](Session& s) { s.u(5)->SetPrioritySpeaker(false); },
       W<mp::UserState>("session: 5 priority_speaker: false")},
      {"SetRecording", [](Session& s) { s.u(5)->SetRecording(true); },
       W<mp::UserState>("session: 5 recording: true")},
      {"Register", [](Session& s) { s.u(5)->Register(); }, W<mp::UserState>("session: 5 user_id: 0")},
      {"SetComment empty", [](Session& s) { s.u(5)->SetComment(""); },
       W<mp::UserState>(R"(session: 5 comment: "")")},
      {"SetComment", [](Session& s) { s.u(5)->SetComment("<b>hi</b>"); },
       W<mp::UserState>(R"(session: 5 comment: "<b>hi</b>")")},
      {"Move to own channel", [](Session& s) { s.u(5)->Move(*s.ch(1)); },
       W<mp::UserState>("session: 5 channel_id: 1")},
      {"Move to root", [](Session& s) { s.u(6)->Move(*s.ch(0)); },
       W<mp::UserState>("session: 6 channel_id: 0")},
      {"Kick", [](Session& s) { s.u(6)->Kick("bye"); }, W<mp::UserRemove>(R"(session: 6 reason: "bye")")},
      {"Kick without reason", [](Session& s) { s.u(6)->Kick(""); },
       W<mp::UserRemove>(R"(session: 6 reason: "")")},
      {"Ban", [](Session& s) { s.u(6)->Ban("spam"); },
       W<mp::UserRemove>(R"(session: 6 reason: "spam" ban: true)")},
      {"SetMuted false", [](Session& s) { s.u(5)->SetMuted(false); },
       W<mp::UserState>("session: 5 mute: false")},
      {"SetSuppressed", [](Session& s) { s.u(5)->SetSuppressed(true); },
       W<mp::UserState>("session: 5 suppress: true")},
      {"SetDeafened false", [](Session& s) { s.u(5)->SetDeafened(false); },
       W<mp::UserState>("session: 5 deaf: false")},
      {"SetSelfMuted", [](Session& s) { s.u(5)->SetSelfMuted(true); },
       W<mp::UserState>("session: 5 self_mute: true")},
      {"SetSelfDeafened false", [](Session& s) { s.u(5)->SetSelfDeafened(false); },
       W<mp::UserState>("session: 5 self_deaf: false")},
      {"RequestStats", [](Session& s) { s.u(6)->RequestStats(); }, W<MumbleProto::UserStats>("session: 6")},
      {"RequestTexture", [](Session& s) { s.u(6)->RequestTexture(); },
       W<mp::RequestBlob>("session_texture: 6")},
      {"RequestComment", [](Session& s) { s.u(6)->RequestComment(); },
       W<mp::RequestBlob>("session_comment: 6")},
      {"SetPlugin", [](Session& s) { s.u(5)->SetPlugin(std::string("\x01\0", 2), "game"); },
       W<mp::UserState>(R"(session: 5 plugin_context: "\001\000" plugin_identity: "game")")},
      {"SetPlugin empty", [](Session& s) { s.u(5)->SetPlugin("", ""); },
       W<mp::UserState>(R"(session: 5 plugin_context: "" plugin_identity: "")")},
      {"User Send", [](Session& s) { s.u(6)->Send("psst"); },
       W<MumbleProto::TextMessage>(R"(session: 6 message: "psst")")},
      // Channel
      {"Add not temporary", [](Session& s) { s.ch(1)->Add("new", false); },
       W<mp::ChannelState>(R"(parent: 1 name: "new" temporary: false)")},
      {"Add temporary", [](Session& s) { s.ch(0)->Add("", true); },
       W<mp::ChannelState>(R"(parent: 0 name: "" temporary: true)")},
      {"Remove", [](Session& s) { s.ch(3)->Remove(); }, W<mp::ChannelRemove>("channel_id: 3")},
      {"SetName", [](Session& s) { s.ch(2)->SetName("Bee"); },
       W<mp::ChannelState>(R"(channel_id: 2 name: "Bee")")},
      {"SetDescription empty", [](Session& s) { s.ch(2)->SetDescription(""); },
       W<mp::ChannelState>(R"(channel_id: 2 description: "")")},
      {"SetPosition negative", [](Session& s) { s.ch(2)->SetPosition(-3); },
       W<mp::ChannelState>("channel_id: 2 position: -3")},
      {"SetPosition zero", [](Session& s) { s.ch(2)->SetPosition(0); },
       W<mp::ChannelState>("channel_id: 2 position: 0")},
      {"SetMaxUsers zero", [](Session& s) { s.ch(2)->SetMaxUsers(0); },
       W<mp::ChannelState>("channel_id: 2 max_users: 0")},
      {"SetMaxUsers", [](Session& s) { s.ch(2)->SetMaxUsers(4000000000u); },
       W<mp::ChannelState>("channel_id: 2 max_users: 4000000000")},
      {"RequestDescription", [](Session& s) { s.ch(0)->RequestDescription(); },
       W<mp::RequestBlob>("channel_description: 0")},
      {"RequestACL", [](Session& s) { s.ch(1)->RequestACL(); }, W<mp::ACL>("channel_id: 1 query: true")},
      {"Link in argument order",
       [](Session& s) {
         // The arguments are in no sorted order, and 0 stands in the middle: the root's ID must be
         // sent like the others and not be taken for an unset one.
         s.ch(1)->Link({s.ch(3), s.ch(0), s.ch(2)});
       },
       W<mp::ChannelState>("channel_id: 1 links_add: [3, 0, 2]")},
      {"Link nothing", [](Session& s) { s.ch(1)->Link(); }, W<mp::ChannelState>("channel_id: 1")},
      {"Unlink given",
       [](Session& s) {
         // Channel 1 has no links in a new session, as the next row shows. Channels that are given
         // are named on the wire whether or not they are linked.
         s.ch(1)->Unlink({s.ch(2), s.ch(0)});
       },
       W<mp::ChannelState>("channel_id: 1 links_remove: [2, 0]")},
      {"Unlink all without links", [](Session& s) { s.ch(1)->Unlink(); },
       W<mp::ChannelState>("channel_id: 1")},
      {"Channel Send", [](Session& s) { s.ch(1)->Send("hello", false); },
       W<MumbleProto::TextMessage>(R"(channel_id: 1 message: "hello")")},
      {"Channel Send recursive", [](Session& s) { s.ch(1)->Send("all", true); },
       W<MumbleProto::TextMessage>(R"(tree_id: 1 message: "all")")},
      {"RequestPermission", [](Session& s) { s.ch(3)->RequestPermission(); },
       W<mp::PermissionQuery>("channel_id: 3")},
      // Client
      {"RequestUserList", [](Session& s) { s.client->RequestUserList(); }, W<mp::UserList>("")},
      {"RequestBanList", [](Session& s) { s.client->RequestBanList(); }, W<mp::BanList>("query: true")},
  };
}

TEST(Requests, EachPutsExactlyItsFieldsOnTheWire) {
  for (const auto& c : requestCases()) {
    SCOPED_TRACE(c.name);
    // A new session for each row keeps the changes and frames of one request away from the next.
    Session s;
    c.act(s);
    // The mark goes out after the request. The first frame must then be the expected one and the
    // second the mark, so a request that sends nothing fails, and so does one that sends an extra
    // frame.
    s.mark();
    expectFrame(s.next(), *c.want);
    s.expectMark();
  }
}

TEST(Requests, UnlinkWithoutArgumentsNamesEveryLinkedChannel) {
  Session s;
  MumbleProto::ChannelState m;
  m.set_channel_id(1);
  m.add_links_add(2);
  m.add_links_add(3);
  // The links reach the mirror as they would from the server. Unlink then has 2 and 3 to name,
  // where a new session would have none.
  ASSERT_TRUE(s.feed(MsgChannelState, m));
  s.ch(1)->Unlink();
  auto f = s.next();
  ASSERT_TRUE(f);
  // The type is checked before parsing, because the payload of another message could well parse as
  // a ChannelState.
  ASSERT_EQ(f->type, MsgChannelState);
  MumbleProto::ChannelState got;
  ASSERT_TRUE(got.ParseFromString(f->payload));
  ASSERT_TRUE(got.has_channel_id());
  EXPECT_EQ(got.channel_id(), 1u);
  // The order is the map's and so unspecified.
  EXPECT_EQ(std::multiset<uint32_t>(got.links_remove().begin(), got.links_remove().end()),
            (std::multiset<uint32_t>{2, 3}));
  // Besides the channel's ID only links_remove is expected. The fields are checked one by one here
  // because the order of the removed links is open, which rules out comparing with a fixed
  // message.
  EXPECT_EQ(got.links_add_size(), 0);
  EXPECT_FALSE(got.has_name());
}

// Every request of a user or channel that has been removed from the mirror.
TEST(Requests, RemovedRecordsSendNothing) {
  Session s;
  // Both records are fetched before the removal, while the session can still find them. The test
  // then holds pointers that outlive their place in the mirror.
  UserPtr bob = s.u(6);
  ChannelPtr c = s.ch(3);
  MumbleProto::UserRemove ur;
  ur.set_session(6);
  ASSERT_TRUE(s.feed(MsgUserRemove, ur));
  MumbleProto::ChannelRemove cr;
  cr.set_channel_id(3);
  ASSERT_TRUE(s.feed(MsgChannelRemove, cr));
  // This is the state that makes the calls below do nothing: the record has no client left to send
  // through.
  ASSERT_FALSE(bob->GetClient());
  ASSERT_FALSE(c->GetClient());

  bob->SetTexture("x");
  bob->SetPrioritySpeaker(true);
  bob->SetRecording(true);
  bob->Register();
  bob->SetComment("x");
  // The target is still a live channel, so it is bob's removal alone that stops the request.
  bob->Move(*s.ch(0));
  bob->Kick("x");
  bob->Ban("x");
  bob->SetMuted(true);
  bob->SetSuppressed(true);
  bob->SetDeafened(true);
  bob->SetSelfMuted(true);
  bob->SetSelfDeafened(true);
  bob->RequestStats();
  bob->RequestTexture();
  bob->RequestComment();
  bob->SetPlugin("x", "y");
  bob->Send("x");
  c->Add("x", false);
  c->Remove();
  c->SetName("x");
  c->SetDescription("x");
  c->SetPosition(1);
  c->SetMaxUsers(1);
  c->RequestDescription();
  c->RequestACL();
  c->Link({s.ch(0)});
  c->Unlink();
  c->Send("x", true);
  c->RequestPermission();
  // With no client there are no cached permissions either, and the answer is empty rather than a
  // failure.
  EXPECT_FALSE(c->Permission());
  // Any frame from the calls above would come before the mark and be found in its place.
  s.mark();
  s.expectMark();
}

TEST(WriteMessage, TextMessageNamesRecipientsInOrderAndNeverTheSender) {
  Session s;
  TextMessage t;
  t.Sender = s.u(5);
  // The users are given as 6 and then 5, and the channels as 2 and then 0, so sorting on the way
  // out would show. The sender is set, yet the expected message has no actor.
  t.Users = {s.u(6), s.u(5)};
  t.Channels = {s.ch(2), s.ch(0)};
  t.Trees = {s.ch(3)};
  t.Message = "<i>x</i>";
  ASSERT_TRUE(t.writeMessage(*s.client));
  expectFrame(s.next(), *W<MumbleProto::TextMessage>(
                            R"(session: [6, 5] channel_id: [2, 0] tree_id: 3 message: "<i>x</i>")"));

  // Null entries are skipped rather than sent as zero or treated as an error. The message field is
  // present even though the text is empty.
  TextMessage onlyTree;
  onlyTree.Users = {nullptr};
  onlyTree.Trees = {nullptr, s.ch(3)};
  ASSERT_TRUE(onlyTree.writeMessage(*s.client));
  expectFrame(s.next(), *W<MumbleProto::TextMessage>(R"(tree_id: 3 message: "")"));
}

TEST(WriteMessage, ReceivedTextMessageEventIsSentAgainToTheSameRecipients) {
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::TextMessage>(MsgTextMessage,
                                                   R"(actor: 6 session: 5 tree_id: 2 message: "again")"));
  ASSERT_EQ(s.ev->texts().size(), 1u);
  // The received event goes to Send as it is. Its sender, session 6, is not passed on, and the
  // recipients keep their kinds: a session and a tree.
  s.client->Send(s.ev->texts()[0].event);
  expectFrame(s.next(), *W<MumbleProto::TextMessage>(R"(session: 5 tree_id: 2 message: "again")"));
}

TEST(WriteMessage, AccessTokensSendOnlyTokens) {
  Session s;
  // The empty token in the middle must be kept, since the list is sent as given.
  AccessTokens tokens{"alpha", "", "gamma"};
  ASSERT_TRUE(tokens.writeMessage(*s.client));
  expectFrame(s.next(), *W<MumbleProto::Authenticate>(R"(tokens: ["alpha", "", "gamma"])"));
  // An empty list still sends a frame, one without any tokens.
  AccessTokens none;
  s.client->Send(none);
  expectFrame(s.next(), *W<MumbleProto::Authenticate>(""));
}

TEST(WriteMessage, VoiceTargetUsersThenChannels) {
  Session s;
  VoiceTarget t;
  t.ID = 3;
  t.AddUser(s.u(6));
  t.AddUser(s.u(5));
  // The two flags are recursion first and links second, the reverse of the fields in the expected
  // text: true, false becomes links false and children true. The empty group name is left out,
  // while both flags are sent even when false.
  t.AddChannel(s.ch(1), true, false, "");
  t.AddChannel(s.ch(2), false, true, "admin");
  // Empty references name nobody.
  t.AddUser(nullptr);
  t.AddChannel(nullptr, true, true, "x");
  ASSERT_TRUE(t.writeMessage(*s.client));
  expectFrame(s.next(), *W<MumbleProto::VoiceTarget>(R"(
      id: 3
      targets { session: 6 }
      targets { session: 5 }
      targets { channel_id: 1 links: false children: true }
      targets { channel_id: 2 links: true children: false group: "admin" })"));

  // Clear drops the targets and keeps the ID. Sending it then still produces a frame, with the ID
  // and no targets.
  t.Clear();
  EXPECT_EQ(t.ID, 3u);
  s.client->Send(t);
  expectFrame(s.next(), *W<MumbleProto::VoiceTarget>("id: 3"));
}

TEST(WriteMessage, AccessListRoundTrip) {
  Session s;
  // As the server sends it: an inherited group, a local one with members,
  // a rule for a user and one for a group.
  ASSERT_TRUE(s.feedText<MumbleProto::ACL>(MsgACL, R"(
      channel_id: 1 inherit_acls: false
      groups { name: "admin" inherited: true inherit: false inheritable: true inherited_members: 7 }
      groups { name: "team" inherited: false add: 9 remove: 11 }
      acls { apply_here: true apply_subs: false inherited: false user_id: 9 grant: 0x206 deny: 1 }
      acls { apply_here: false inherited: true group: "team" grant: 8 }
      acls { inherited: false group: "all" deny: 0x80000 })"));
  // The list names its users only by ID, and this answer supplies the names for 9 and 11. After
  // both messages there is exactly one event for the list.
  ASSERT_TRUE(
      s.feedText<MumbleProto::QueryUsers>(MsgQueryUsers, R"(ids: [9, 11] names: ["nine", "eleven"])"));
  ASSERT_EQ(s.ev->acls().size(), 1u);
  auto acl = s.ev->acls()[0].event.ACL;
  s.client->Send(*acl);
  // The inherited group goes back with its settings but without its inherited member 7, and no
  // record carries the inherited flag. Values that the server left out return as explicit
  // defaults: the rule for "all" came without apply_here and grant and is sent with true and 0.
  expectFrame(s.next(), *W<MumbleProto::ACL>(R"(
      channel_id: 1 inherit_acls: false query: false
      groups { name: "admin" inherit: false inheritable: true }
      groups { name: "team" inherit: true inheritable: true add: 9 remove: 11 }
      acls { apply_here: true apply_subs: false user_id: 9 grant: 0x206 deny: 1 }
      acls { apply_here: true apply_subs: true group: "all" grant: 0 deny: 0x80000 })"));
  // The inherited rule (the second) stays with the parent that holds it.

  // Records the application makes are the channel's own.
  ACL fresh;
  // Only the channel, one group and one rule are set, so the expected text shows the defaults of
  // new records: everything is inherited and applies to the channel and its children, and nothing
  // is granted or denied.
  fresh.Channel = s.ch(2);
  fresh.Groups.push_back(std::make_shared<ACLGroup>());
  fresh.Groups[0]->Name = "new";
  fresh.Rules.push_back(ACLRule{});
  // The rule points to the group's record, and the name is read from it when writing.
  fresh.Rules[0].Group = fresh.Groups[0];
  ASSERT_TRUE(fresh.writeMessage(*s.client));
  expectFrame(s.next(), *W<MumbleProto::ACL>(R"(
      channel_id: 2 inherit_acls: true query: false
      groups { name: "new" inherit: true inheritable: true }
      acls { apply_here: true apply_subs: true group: "new" grant: 0 deny: 0 })"));

  // A list without a channel is refused with an error. The mark then shows that nothing was sent
  // before the refusal.
  ACL noChannel;
  EXPECT_TRUE(noChannel.writeMessage(*s.client).error() == errInvalidProtobuf);
  s.mark();
  s.expectMark();
}

TEST(WriteMessage, BanListLeavesOutUnbannedAndSendsPrefixLengths) {
  Session s;
  BanList list;
  const std::vector<uint8_t> v6(16, 0x20);
  // This ban is marked at once and never appears in a frame, although the list still holds it.
  auto first = list.Add(v6, prefixMask(128, 16), "first", std::chrono::seconds(10));
  first->Unban();
  list.Add({10, 0, 0, 1}, {255, 255, 255, 0}, "", std::chrono::milliseconds(90700));
  // Ones after a zero: not a prefix.
  list.Add({10, 0, 0, 2}, {255, 0, 255, 0}, "odd", std::chrono::seconds(0));
  // Three edge cases in one ban: an empty mask is sent as length 0, a negative duration as 0, and
  // Reban undoes the Unban, so the entry is sent.
  auto back = list.Add({10, 0, 0, 3}, {}, "back", -std::chrono::seconds(5));
  back->Unban();
  back->Reban();
  ASSERT_TRUE(list.writeMessage(*s.client));
  expectFrame(s.next(), *W<MumbleProto::BanList>(R"(
      query: false
      bans { address: "\012\000\000\001" mask: 24 reason: "" duration: 90 }
      bans { address: "\012\000\000\002" mask: 0 reason: "odd" duration: 0 }
      bans { address: "\012\000\000\003" mask: 0 reason: "back" duration: 0 })"));

  // With every ban lifted the frame is still sent, as an empty list. Sending nothing would leave
  // the server with the bans it has.
  for (auto& b : list) b->Unban();
  ASSERT_TRUE(list.writeMessage(*s.client));
  expectFrame(s.next(), *W<MumbleProto::BanList>("query: false"));
}

TEST(WriteMessage, RegisteredUsersSendOnlyMarkedEntries) {
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::UserList>(MsgUserList, R"(
      users { user_id: 1 name: "one" }
      users { user_id: 2 name: "two" }
      users { user_id: 3 name: "three" })"));
  ASSERT_EQ(s.ev->userLists().size(), 1u);
  auto& list = *s.ev->userLists()[0].event.UserList;
  // Nothing marked: nothing sent, and success.
  ASSERT_TRUE(list.writeMessage(*s.client));
  // Unlike an empty ban list, a user list without marks produces no frame at all, and the mark is
  // the first thing on the wire.
  s.mark();
  s.expectMark();

  // The entries are marked in the order 3, 1 but sent in the order of the list. A rename carries
  // the ID and the new name, a deregistration the ID alone.
  list[2]->Deregister();
  list[0]->SetName("uno");
  ASSERT_TRUE(list.writeMessage(*s.client));
  expectFrame(s.next(),
              *W<MumbleProto::UserList>(R"(users { user_id: 1 name: "uno" } users { user_id: 3 })"));

  // A deregistration wins over a rename; Register takes it back.
  list[1]->SetName("dos");
  // Entry 2 now has both marks and is sent without a name, which is how the wire form tells a
  // deregistration.
  list[1]->Deregister();
  list[2]->Register();
  // Writing does not clear the marks: entry 1 was already sent as "uno" and goes out again. Entry
  // 3 is missing because its mark was taken back.
  s.client->Send(list);
  expectFrame(s.next(),
              *W<MumbleProto::UserList>(R"(users { user_id: 1 name: "uno" } users { user_id: 2 })"));
}

TEST(WriteMessage, ContextActionTriggers) {
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::ContextActionModify>(
      MsgContextActionModify, R"(action: "poke" text: "Poke" context: 4 operation: Add)"));
  // The action exists only because the server's message added it. With at, a missing entry throws
  // and fails the test here instead of giving a null pointer to call through.
  auto a = s.client->ContextActions.at("poke");
  a->TriggerUser(*s.u(6));
  expectFrame(s.next(), *W<MumbleProto::ContextAction>(R"(session: 6 action: "poke")"));
  // The action's contexts do not restrict the trigger.
  a->TriggerChannel(*s.ch(0));
  expectFrame(s.next(), *W<MumbleProto::ContextAction>(R"(channel_id: 0 action: "poke")"));
  // Without a target neither session nor channel_id is present. For the root above, channel_id was
  // sent as 0, so the two cases differ only by presence.
  a->Trigger();
  expectFrame(s.next(), *W<MumbleProto::ContextAction>(R"(action: "poke")"));
}

// The comparison itself must see presence, or the tables above prove little.
TEST(WriteMessage, ComparisonSeesPresence) {
  // Reading mute gives false from both messages, so only a comparison that looks at presence can
  // tell them apart. If it could not, rows such as "SetMuted false" would pass without the field
  // being sent.
  auto present = parseText<MumbleProto::UserState>("session: 5 mute: false");
  auto absent = parseText<MumbleProto::UserState>("session: 5");
  EXPECT_FALSE(google::protobuf::util::MessageDifferencer::Equals(present, absent));
}

}  // namespace
}  // namespace quorle::svctest

// The service handlers, fed crafted payloads through the dispatch table.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "quorle/internal/client_state.h"
#include "quorle/rfc3339.h"
#include "quorleutil/listener.h"
#include "services_util.h"

namespace quorle::svctest {
namespace {

using namespace std::chrono_literals;

// ---- text messages ----

TEST(TextMessageHandler, ResolvesKnownSenderAndRecipientsInOrder) {
  // The ids 5 and 6 are known users and 0 to 3 known channels; 77, 98 and 99 are not. Mixing both
  // kinds in each recipient list shows what is dropped and what stays.
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::TextMessage>(MsgTextMessage, R"(
      actor: 6 session: [5, 77, 6] channel_id: [2, 99, 0] tree_id: [3, 98]
      message: "<p>a &amp; b</p>")"));
  // ASSERT rather than EXPECT: the element access below would run past the end of an empty list.
  ASSERT_EQ(s.ev->texts().size(), 1u);
  const auto& e = s.ev->texts()[0].event;
  EXPECT_EQ(s.ev->texts()[0].client, s.client.get());
  EXPECT_EQ(e.Sender, s.u(6));
  // Session ids 5, 77, 6 come out as users 5 and 6. The channel list 2, 99, 0 gives 2 and then 0,
  // so the order kept is the message's own, not that of the ids.
  EXPECT_EQ(e.Users, (std::vector<UserPtr>{s.u(5), s.u(6)}));
  EXPECT_EQ(e.Channels, (std::vector<ChannelPtr>{s.ch(2), s.ch(0)}));
  EXPECT_EQ(e.Trees, (std::vector<ChannelPtr>{s.ch(3)}));
  // Mark-up is the application's to strip.
  EXPECT_EQ(e.Message, "<p>a &amp; b</p>");
}

TEST(TextMessageHandler, UnknownSenderAndRecipientsAreLeftOut) {
  Session s;
  ASSERT_TRUE(
      s.feedText<MumbleProto::TextMessage>(MsgTextMessage, R"(actor: 42 session: [5, 43] message: "")"));
  ASSERT_EQ(s.ev->texts().size(), 1u);
  // An actor that cannot be resolved leaves the sender null, and the message still arrives.
  // Applications must therefore check Sender before using it.
  EXPECT_FALSE(s.ev->texts()[0].event.Sender);
  EXPECT_EQ(s.ev->texts()[0].event.Users, (std::vector<UserPtr>{s.u(5)}));
  EXPECT_TRUE(s.ev->texts()[0].event.Channels.empty());
  EXPECT_TRUE(s.ev->texts()[0].event.Trees.empty());
}

TEST(TextMessageHandler, DeliveredBeforeSynchronisation) {
  // The client already knows user 5 but has not finished synchronising. The handler must not wait
  // for that state, or early messages would be lost.
  Session s(/*synced=*/false);
  ASSERT_TRUE(s.feedText<MumbleProto::TextMessage>(MsgTextMessage, R"(actor: 5 message: "early")"));
  ASSERT_EQ(s.ev->texts().size(), 1u);
  EXPECT_EQ(s.ev->texts()[0].event.Sender, s.u(5));
}

// ---- every handler's failures: an error and no event ----

struct BadInput {
  // Shown through SCOPED_TRACE, so a failure inside the shared loop names its case.
  std::string name;
  uint16_t type;
  // The encoded message alone, without the frame header; feedRaw gets the type separately.
  std::string payload;
  // Points at a sentinel object rather than holding a copy, so a case can also leave the choice of
  // error open.
  const Sentinel* want;  // nullptr: any error
};

// Builds a payload from protobuf text format. The partial serialiser does not insist on required
// fields, and the cases with a missing field depend on that: they must reach the handler as bytes
// that decode but lack something.
template <class M>
std::string enc(const std::string& text) {
  return parseText<M>(text).SerializePartialAsString();
}

TEST(ServiceHandlers, BadInputIsAnErrorWithoutEvent) {
  // Each byte has the varint continuation bit set, so the first tag never ends and no message type
  // can decode it. The length is given explicitly.
  const std::string garbage("\xff\xff\xff", 3);
  const BadInput cases[] = {
      {"text: garbage", MsgTextMessage, garbage, &ErrDecode},
      {"text: no message", MsgTextMessage, enc<MumbleProto::TextMessage>("actor: 5"), &errIncompleteProtobuf},
      {"denied: garbage", MsgPermissionDenied, garbage, &ErrDecode},
      {"denied: no type", MsgPermissionDenied,
       enc<MumbleProto::PermissionDenied>("permission: 8 channel_id: 1"), &errInvalidProtobuf},
      {"denied: type 5", MsgPermissionDenied, enc<MumbleProto::PermissionDenied>("type: H9K"),
       &errInvalidProtobuf},
      {"denied: unknown session", MsgPermissionDenied,
       enc<MumbleProto::PermissionDenied>("type: Permission session: 77"), &errInvalidProtobuf},
      {"denied: unknown channel", MsgPermissionDenied,
       enc<MumbleProto::PermissionDenied>("type: Permission channel_id: 77"), &errInvalidProtobuf},
      {"query: garbage", MsgPermissionQuery, garbage, &ErrDecode},
      {"query: unknown channel", MsgPermissionQuery,
       enc<MumbleProto::PermissionQuery>("channel_id: 77 permissions: 1"), &errInvalidProtobuf},
      {"server config: garbage", MsgServerConfig, garbage, &ErrDecode},
      {"suggest config: garbage", MsgSuggestConfig, garbage, &ErrDecode},
      {"acl: no channel id", MsgACL, enc<MumbleProto::ACL>("inherit_acls: true"), &errIncompleteProtobuf},
      {"acl: group without name", MsgACL, enc<MumbleProto::ACL>("channel_id: 1 groups { add: 1 }"),
       &errIncompleteProtobuf},
      {"acl: unknown channel", MsgACL, enc<MumbleProto::ACL>("channel_id: 77"), &errInvalidProtobuf},
      {"query users: nothing waiting", MsgQueryUsers, enc<MumbleProto::QueryUsers>("ids: 1 names: \"x\""),
       &errIncompleteProtobuf},
      {"query users: garbage", MsgQueryUsers, garbage, &ErrDecode},
      {"bans: no mask", MsgBanList, enc<MumbleProto::BanList>(R"(bans { address: "\001\002\003\004" })"),
       &errIncompleteProtobuf},
      {"bans: no address", MsgBanList, enc<MumbleProto::BanList>("bans { mask: 8 }"), &errIncompleteProtobuf},
      {"bans: garbage", MsgBanList, garbage, &ErrDecode},
      {"users: no id", MsgUserList, enc<MumbleProto::UserList>(R"(users { name: "x" })"),
       &errIncompleteProtobuf},
      {"stats: no session", MsgUserStats, enc<MumbleProto::UserStats>("tcp_packets: 3"),
       &errIncompleteProtobuf},
      {"stats: unknown session", MsgUserStats, enc<MumbleProto::UserStats>("session: 77"),
       &errInvalidProtobuf},
      {"stats: garbage", MsgUserStats, garbage, &ErrDecode},
      {"action: no operation", MsgContextActionModify,
       enc<MumbleProto::ContextActionModify>(R"(action: "x")"), &errInvalidProtobuf},
      {"action: no action", MsgContextActionModify, enc<MumbleProto::ContextActionModify>("operation: Add"),
       nullptr},
      // action "x" (field 1) and operation (field 4) 7.
      {"action: operation 7", MsgContextActionModify, std::string("\x0a\x01x\x20\x07", 5),
       &errInvalidProtobuf},
  };
  // Every case gets a session of its own, so state left by one cannot hide or cause a failure in
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    auto r = s.feedRaw(c.type, c.payload);
    // The error is read just below, which needs a failed result. This assertion leaves the whole
    // test, so later cases do not run once one payload is accepted.
    ASSERT_FALSE(r);
    if (c.want != nullptr) {
      EXPECT_TRUE(r.error() == *c.want) << r.error().Message();
    }
    // An error must also leave no trace: no event, and nothing written to the stores these
    // messages feed, namely the permission cache, the context actions, the waiting access list and
    // the users' statistics.
    EXPECT_EQ(s.ev->Count(), 0u);
    EXPECT_TRUE(quorle::internal::state(*s.client).permissions.empty());
    EXPECT_TRUE(s.client->ContextActions.empty());
    EXPECT_FALSE(quorle::internal::state(*s.client).tmpACL);
    for (uint32_t id : {5u, 6u}) EXPECT_FALSE(s.u(id)->Stats);
  }
}

// The read loop drops a handler's error and goes on with the next frame.
TEST(ServiceHandlers, ReadLoopSurvivesBadFrames) {
  auto [a, b] = MemoryPipe();
  std::vector<uint8_t> frames;
  // Appends one frame: the type in two bytes and the payload length in four, both big-endian, then
  // the payload. Type 12 with 300 bytes of payload gets the header 00 0c 00 00 01 2c. The length
  // does not count the header.
  auto add = [&](uint16_t type, const std::string& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    const uint8_t h[6] = {uint8_t(type >> 8), uint8_t(type),   uint8_t(n >> 24),
                          uint8_t(n >> 16),   uint8_t(n >> 8), uint8_t(n)};
    frames.insert(frames.end(), h, h + 6);
    frames.insert(frames.end(), payload.begin(), payload.end());
  };
  // Three frames whose handlers fail, each for another reason: a refused type, names with no
  // access list waiting, and statistics for an unknown session. The valid text comes last, so its
  // delivery proves that the loop got past all of them.
  add(MsgPermissionDenied, enc<MumbleProto::PermissionDenied>("type: H9K"));
  add(MsgQueryUsers, enc<MumbleProto::QueryUsers>("ids: 1"));
  add(MsgUserStats, enc<MumbleProto::UserStats>("session: 77"));
  add(MsgTextMessage, enc<MumbleProto::TextMessage>(R"(message: "still here")"));
  auto config = NewConfig();
  std::vector<std::string> texts;
  int denied = 0;
  auto l = std::make_shared<quorleutil::Listener>();
  // The callbacks write to the locals above by reference, so those must stay alive while the read
  // loop can still call them.
  l->TextMessage = [&](const TextMessageEvent& e) { texts.push_back(e.Message); };
  l->PermissionDenied = [&](const PermissionDeniedEvent&) { ++denied; };
  // Attached before the loop runs, so that no event goes by unheard.
  config->Attach(l);
  auto client = quorle::internal::Access::newClient(config, BytesStream(frames));
  // Called directly instead of through a connection. It returns when the stream has no more bytes,
  // and that end of input is what moves the client to the disconnected state checked below.
  quorle::internal::Access::readRoutine(*client);
  EXPECT_EQ(texts, std::vector<std::string>{"still here"});
  EXPECT_EQ(denied, 0);
  EXPECT_EQ(client->State(), StateDisconnected);
}

// ---- refusals ----

TEST(PermissionDeniedHandler, Fields) {
  struct Case {
    std::string name, text;
    PermissionDeniedType type;
    Permission perm;
    // An id left empty means that the event's Channel or User must be null.
    std::optional<uint32_t> channel, session;
    // The event has a single text field. In these cases it holds the name when both name and
    // reason are sent, and the reason when that comes alone.
    std::string string;
  } cases[] = {
      {"permission on a channel", "type: Permission permission: 8 channel_id: 2", PermissionDeniedPermission,
       PermissionSpeak, 2, std::nullopt, ""},
      {"name replaces reason",
       R"(type: UserName reason: "bad" name: "x y")",
       PermissionDeniedInvalidUserName,
       {},
       std::nullopt,
       std::nullopt,
       "x y"},
      {"reason alone",
       R"(type: Text reason: "go away")",
       PermissionDeniedOther,
       {},
       std::nullopt,
       std::nullopt,
       "go away"},
      {"user and unnamed bits", "type: SuperUser session: 6 permission: 0x1800", PermissionDeniedSuperUser,
       Permission(0x1800), std::nullopt, 6, ""},
      {"nesting limit",
       "type: NestingLimit channel_id: 0",
       PermissionDeniedNestingLimit,
       {},
       0,
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals are delivered before synchronisation too, so all cases run on a session that has
    // not reached it.
    Session s(/*synced=*/false);
    ASSERT_TRUE(s.feedText<MumbleProto::PermissionDenied>(MsgPermissionDenied, c.text));
    ASSERT_EQ(s.ev->denied().size(), 1u);
    const auto& e = s.ev->denied()[0].event;
    EXPECT_EQ(e.Type, c.type);
    // Bits are passed on as sent: 0x1800 arrives whole and is not masked down to the permissions
    // that have a name.
    EXPECT_EQ(e.Permission, c.perm);
    // The lookup is made only for cases that name a channel; for the others the event must hold
    // null, not some default such as the root.
    EXPECT_EQ(e.Channel, c.channel ? s.ch(*c.channel) : nullptr);
    EXPECT_EQ(e.User, c.session ? s.u(*c.session) : nullptr);
    EXPECT_EQ(e.String, c.string);
  }
}

TEST(PermissionDeniedHandler, TypeTheSchemaDoesNotListIsDelivered) {
  // Field 5 (type) as the varint 42: a refusal of a kind newer than ours is
  // still a refusal the user should hear of.
  Session s(/*synced=*/false);
  // The byte 0x28 is 5 << 3 with wire type 0, and 0x2a is 42. Raw bytes are needed because a
  // proto2 parser puts an unlisted enum value among the unknown fields, where it looks much like a
  // missing type. The handler has to tell the two apart: a refusal with no type at all is an
  // error.
  ASSERT_TRUE(
      quorle::internal::Access::dispatch(*s.client, MsgPermissionDenied, std::vector<uint8_t>{0x28, 0x2a}));
  ASSERT_EQ(s.ev->denied().size(), 1u);
  EXPECT_EQ(s.ev->denied()[0].event.Type, PermissionDeniedType(42));
}

// ---- permission cache ----

TEST(PermissionCache, QueryAnswerIsCachedAndReported) {
  Session s;
  s.channel(7, 0, "Seven");
  // Drops whatever creating the channel reported, so the counts below cover permission events
  // alone.
  s.ev->Clear();
  // Nothing cached is an empty result, which differs from a cached value that grants nothing.
  EXPECT_FALSE(s.ch(7)->Permission());
  ASSERT_TRUE(
      s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery, "channel_id: 7 permissions: 0x206"));
  ASSERT_EQ(s.ev->channels().size(), 1u);
  EXPECT_EQ(s.ev->channels()[0].event.Type, ChannelChangePermission);
  EXPECT_EQ(s.ev->channels()[0].event.Channel, s.ch(7));
  auto p = s.ch(7)->Permission();
  ASSERT_TRUE(p);
  // 0x206 is 0x200 + 0x4 + 0x2, or 518: the text message, enter and traverse bits. The write bit
  // is not among them.
  EXPECT_EQ(p->value, 518);
  EXPECT_TRUE(p->Has(PermissionTraverse | PermissionEnter | PermissionTextMessage));
  EXPECT_FALSE(p->Has(PermissionWrite));
  // The cache is kept per channel; an answer for 7 says nothing about 1.
  EXPECT_FALSE(s.ch(1)->Permission());

  // A channel id without permissions changes nothing.
  ASSERT_TRUE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery, "channel_id: 1"));
  // The log was not cleared, so a count of one means that this message added no event.
  EXPECT_EQ(s.ev->channels().size(), 1u);
  EXPECT_FALSE(s.ch(1)->Permission());

  // A removed channel's entry goes with it.
  MumbleProto::ChannelRemove r;
  r.set_channel_id(7);
  ASSERT_TRUE(s.feed(MsgChannelRemove, r));
  // Without this a channel created later under the same id would start with the permissions of the
  // removed one.
  EXPECT_FALSE(quorle::internal::state(*s.client).permissions.contains(7));
}

TEST(PermissionCache, FlushReportsEveryCachedChannelOnce) {
  Session s(/*synced=*/false);
  // Channel 2 exists but is left out, so the flush must report the cached channels and not simply
  // every channel.
  for (uint32_t id : {0u, 1u, 3u}) {
    ASSERT_TRUE(s.feed(MsgPermissionQuery, parseText<MumbleProto::PermissionQuery>(
                                               "channel_id: " + std::to_string(id) + " permissions: 1")));
  }
  // Each of the three answers reported an event of its own; only those of the flush are to be
  // counted.
  s.ev->Clear();
  ASSERT_TRUE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery, "flush: true"));
  EXPECT_TRUE(quorle::internal::state(*s.client).permissions.empty());
  // A multiset keeps duplicates, so a channel reported twice would show up; a plain set would hide
  // it.
  std::multiset<uint32_t> reported;
  for (const auto& [e, client] : s.ev->channels()) {
    EXPECT_EQ(e.Type, ChannelChangePermission);
    reported.insert(e.Channel->ID);
  }
  EXPECT_EQ(reported, (std::multiset<uint32_t>{0, 1, 3}));
  EXPECT_FALSE(s.ch(1)->Permission());

  // flush false keeps the cache.
  ASSERT_TRUE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery, "channel_id: 2 permissions: 4"));
  // The value of the flag counts, not its mere presence in the message.
  ASSERT_TRUE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery, "flush: false"));
  EXPECT_EQ(s.ch(2)->Permission()->value, 4);
}

TEST(PermissionCache, FlushAndSetInOneMessage) {
  Session s;
  // Two cached channels, of which the next message sets one again. That tells a flush of
  // everything from a plain overwrite of channel 2.
  ASSERT_TRUE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery, "channel_id: 2 permissions: 1"));
  ASSERT_TRUE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery, "channel_id: 1 permissions: 1"));
  s.ev->Clear();
  // The flush takes effect before the new value is stored, wherever it stands in the text. In the
  // other order it would wipe the entry just set and leave the cache empty. Here channels 1 and 2
  // are dropped, then 2 is stored with 8, which makes three events and one entry.
  ASSERT_TRUE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery,
                                                       "channel_id: 2 permissions: 8 flush: true"));
  // Both flushed ones first (map order), then the one set again.
  ASSERT_EQ(s.ev->channels().size(), 3u);
  EXPECT_EQ(s.ev->channels()[2].event.Channel, s.ch(2));
  EXPECT_EQ(quorle::internal::state(*s.client).permissions.size(), 1u);
  EXPECT_EQ(s.ch(2)->Permission()->value, 8);

  // An unknown channel with permissions fails before the flush is applied.
  s.ev->Clear();
  ASSERT_FALSE(s.feedText<MumbleProto::PermissionQuery>(MsgPermissionQuery,
                                                        "channel_id: 77 permissions: 8 flush: true"));
  // The channel is looked up before anything is changed, so a failing message leaves the old entry
  // in place and reports nothing.
  EXPECT_EQ(s.ch(2)->Permission()->value, 8);
  EXPECT_TRUE(s.ev->channels().empty());
}

// ---- server configuration ----

TEST(ServerConfigHandler, OnlyTheFieldsSent) {
  Session s(/*synced=*/false);
  ASSERT_TRUE(s.feedText<MumbleProto::ServerConfig>(MsgServerConfig, "message_length: 5000"));
  ASSERT_EQ(s.ev->configs().size(), 1u);
  const auto& e = s.ev->configs()[0].event;
  EXPECT_EQ(e.MaximumMessageLength, 5000);
  // This tests whether the fields are present, not their values: an allow_html sent as false would
  // count as set here. An application can thus tell a setting the server did not mention from one
  // it turned off.
  EXPECT_FALSE(e.MaximumBitrate || e.WelcomeMessage || e.AllowHTML || e.MaximumImageMessageLength ||
               e.MaximumUsers || e.CodecAlpha || e.CodecBeta || e.CodecPreferAlpha || e.CodecOpus ||
               e.SuggestVersion || e.SuggestPositional || e.SuggestPushToTalk);

  ASSERT_TRUE(s.feedText<MumbleProto::ServerConfig>(MsgServerConfig, R"(
      max_bandwidth: 4294967295 welcome_text: "" allow_html: false message_length: 0
      image_message_length: 131072 max_users: 100)"));
  const auto& f = s.ev->configs()[1].event;
  // The largest unsigned 32-bit value. Stored in a signed 32-bit integer it would turn into -1.
  EXPECT_EQ(f.MaximumBitrate, 4294967295);
  EXPECT_EQ(f.WelcomeMessage, "");
  // An empty optional does not compare equal to false, so this also proves that the field was
  // filled in. The same goes for the length of 0 below.
  EXPECT_EQ(f.AllowHTML, false);
  EXPECT_EQ(f.MaximumMessageLength, 0);
  EXPECT_EQ(f.MaximumImageMessageLength, 131072);
  EXPECT_EQ(f.MaximumUsers, 100);
  EXPECT_FALSE(f.SuggestVersion);
}

TEST(ServerConfigHandler, Suggestions) {
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::SuggestConfig>(MsgSuggestConfig, "version: 66304"));
  ASSERT_EQ(s.ev->configs().size(), 1u);
  const auto& e = s.ev->configs()[0].event;
  ASSERT_TRUE(e.SuggestVersion);
  // 66304 is 0x10300: the upper 16 bits hold the major version 1, the next byte the minor version
  // 3 and the last byte the patch 0.
  EXPECT_EQ(e.SuggestVersion->SemanticVersion(), std::make_tuple(uint16_t{1}, uint8_t{3}, uint8_t{0}));
  EXPECT_TRUE(e.SuggestVersion->Release.empty());
  EXPECT_FALSE(e.SuggestPositional || e.SuggestPushToTalk || e.MaximumMessageLength);

  ASSERT_TRUE(
      s.feedText<MumbleProto::SuggestConfig>(MsgSuggestConfig, "positional: false push_to_talk: true"));
  // Each suggestion message makes an event of its own; the version from the first one is not
  // carried over.
  EXPECT_FALSE(s.ev->configs()[1].event.SuggestVersion);
  EXPECT_EQ(s.ev->configs()[1].event.SuggestPositional, false);
  EXPECT_EQ(s.ev->configs()[1].event.SuggestPushToTalk, true);
}

// ---- access lists ----

TEST(ACLHandler, DeliveredOnlyWithTheNames) {
  Session s(/*synced=*/false);
  // The list refers to users by id only, so the handler holds it back in tmpACL until a QueryUsers
  // message supplies the names. Rules and group members both need them.
  ASSERT_TRUE(s.feedText<MumbleProto::ACL>(MsgACL, R"(
      channel_id: 3
      groups { name: "g" add: [5, 9] }
      acls { user_id: 5 grant: 1 }
      acls { user_id: 9 })"));
  EXPECT_TRUE(s.ev->acls().empty());
  ASSERT_TRUE(quorle::internal::state(*s.client).tmpACL);
  // Ids and names are paired by position. Two ids with one name give 5 the name "five" and leave 9
  // without one, which is not an error.
  ASSERT_TRUE(s.feedText<MumbleProto::QueryUsers>(MsgQueryUsers, R"(ids: [5, 9] names: ["five"])"));
  EXPECT_FALSE(quorle::internal::state(*s.client).tmpACL);
  ASSERT_EQ(s.ev->acls().size(), 1u);
  const auto& acl = *s.ev->acls()[0].event.ACL;
  EXPECT_EQ(acl.Channel, s.ch(3));
  // The message did not send inherit_acls; a missing flag counts as true.
  EXPECT_TRUE(acl.Inherits);
  ASSERT_EQ(acl.Groups.size(), 1u);
  const auto& add = *acl.Groups[0]->UsersAdd;
  EXPECT_EQ(add.at(5)->Name, "five");
  EXPECT_EQ(add.at(9)->Name, "");
  // A member list the message left empty is absent, not an empty map, so these must be checked
  // before they are dereferenced.
  EXPECT_FALSE(acl.Groups[0]->UsersRemove);
  EXPECT_FALSE(acl.Groups[0]->UsersInherited);
  ASSERT_EQ(acl.Rules.size(), 2u);
  EXPECT_EQ(acl.Rules[0].User->Name, "five");
  // The rule's user is a record of its own, not the group member.
  EXPECT_NE(acl.Rules[0].User, add.at(5));
  EXPECT_EQ(acl.Rules[1].User->Name, "");

  // Nothing is waiting any more.
  auto again = s.feedText<MumbleProto::QueryUsers>(MsgQueryUsers, "ids: 5");
  // Delivering the list used it up, so a second answer has nothing to complete and fails, just as
  // one that was never preceded by a list.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error() == errIncompleteProtobuf);
}

TEST(ACLHandler, FieldsAndDefaults) {
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::ACL>(MsgACL, R"(
      channel_id: 1 inherit_acls: false
      groups { name: "plain" }
      groups { name: "set" inherited: false inherit: false inheritable: false
               remove: 4 inherited_members: [4, 8] }
      acls { }
      acls { apply_here: false apply_subs: false inherited: false group: "set" grant: 0x80000 deny: 0x10 }
      acls { group: "in" }
      acls { group: "in" })"));
  // Paired by position this reads 8 = "a", 4 = "b", 8 = "c", so the repeated id ends up as "c".
  ASSERT_TRUE(s.feedText<MumbleProto::QueryUsers>(MsgQueryUsers, R"(ids: [8, 4, 8] names: ["a", "b", "c"])"));
  ASSERT_EQ(s.ev->acls().size(), 1u);
  const auto& acl = *s.ev->acls()[0].event.ACL;
  EXPECT_FALSE(acl.Inherits);
  ASSERT_EQ(acl.Groups.size(), 2u);
  const auto& plain = *acl.Groups[0];
  EXPECT_EQ(plain.Name, "plain");
  // The flags of a group that were not sent default to true; the second group sends false for
  // each, to show that an explicit value is not overridden.
  EXPECT_TRUE(plain.Inherited && plain.InheritUsers && plain.Inheritable);
  const auto& set = *acl.Groups[1];
  EXPECT_FALSE(set.Inherited || set.InheritUsers || set.Inheritable);
  EXPECT_FALSE(set.UsersAdd);
  EXPECT_EQ(set.UsersRemove->at(4)->Name, "b");
  // A later pair for the same id wins.
  EXPECT_EQ(set.UsersInherited->at(8)->Name, "c");

  ASSERT_EQ(acl.Rules.size(), 4u);
  const auto& def = acl.Rules[0];
  // An empty rule applies to the channel and its children and counts as inherited, yet grants and
  // denies nothing and names neither user nor group.
  EXPECT_TRUE(def.AppliesCurrent && def.AppliesChildren && def.Inherited);
  EXPECT_EQ(def.Granted.value, 0);
  EXPECT_EQ(def.Denied.value, 0);
  EXPECT_FALSE(def.User || def.Group);
  const auto& r = acl.Rules[1];
  EXPECT_FALSE(r.AppliesCurrent || r.AppliesChildren || r.Inherited);
  // 0x80000 and 0x10 land in separate masks; swapping grant and deny would show here.
  EXPECT_EQ(r.Granted, PermissionRegisterSelf);
  EXPECT_EQ(r.Denied, PermissionMuteDeafen);
  // The same object, not an equal copy: a rule naming a group defined in this list shares its
  // record, so a change to the group is seen through the rule.
  EXPECT_EQ(r.Group, acl.Groups[1]);
  // A group the list does not define gets a record outside Groups.
  ASSERT_TRUE(acl.Rules[2].Group);
  EXPECT_EQ(acl.Rules[2].Group->Name, "in");
  // Two rules naming the same undefined group do not share a record; each gets its own, so compare
  // such groups by name and not by pointer.
  EXPECT_NE(acl.Rules[2].Group, acl.Rules[3].Group);
}

TEST(ACLHandler, ANewerListReplacesTheWaitingOne) {
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::ACL>(MsgACL, "channel_id: 1"));
  ASSERT_TRUE(s.feedText<MumbleProto::ACL>(MsgACL, "channel_id: 2"));
  ASSERT_TRUE(s.feedText<MumbleProto::QueryUsers>(MsgQueryUsers, ""));
  // There is room for one waiting list. The first is dropped without an event, and the names
  // complete the second.
  ASSERT_EQ(s.ev->acls().size(), 1u);
  EXPECT_EQ(s.ev->acls()[0].event.ACL->Channel, s.ch(2));

  // A list for an unknown channel is not held: the names find nothing.
  ASSERT_TRUE(s.feedText<MumbleProto::ACL>(MsgACL, "channel_id: 1"));
  ASSERT_FALSE(s.feedText<MumbleProto::ACL>(MsgACL, "channel_id: 99"));
  // The failing message also discards the list that was waiting for channel 1. Otherwise the next
  // names would be joined to a list the server had already moved on from.
  EXPECT_FALSE(quorle::internal::state(*s.client).tmpACL);
  EXPECT_FALSE(s.feedText<MumbleProto::QueryUsers>(MsgQueryUsers, ""));
  EXPECT_EQ(s.ev->acls().size(), 1u);
}

// ---- bans ----

TEST(BanListHandler, MasksDatesAndDurations) {
  Session s;
  // The raw string leaves the octal escapes to the protobuf text parser, which turns them into
  // address bytes. The mask field is a prefix length in bits, which the handler expands to a byte
  // mask as long as the address.
  ASSERT_TRUE(s.feedText<MumbleProto::BanList>(MsgBanList, R"(
      bans { address: "\000\000\000\000\000\000\000\000\000\000\377\377\012\000\000\001" mask: 120
             name: "mallory" hash: "abc" reason: "spam" start: "2024-05-01T12:30:00+02:00" duration: 90 }
      bans { address: "\040\001\015\270\000\000\000\000\000\000\000\000\000\000\000\001" mask: 129
             start: "2024-05-01T12:30:00" }
      bans { address: "\012\000\000\001" mask: 20 start: "yesterday" }
      bans { address: "\012\000\000\002" mask: 33 }
      bans { address: "" mask: 0 })"));
  ASSERT_EQ(s.ev->bans().size(), 1u);
  const auto& list = *s.ev->bans()[0].event.BanList;
  ASSERT_EQ(list.size(), 5u);
  // 120 bits are 15 full bytes out of 16, so the last byte is zero.
  std::vector<uint8_t> m120(15, 255);
  m120.push_back(0);
  EXPECT_EQ(list[0]->Mask, m120);
  EXPECT_EQ(list[0]->Address.size(), 16u);
  EXPECT_EQ(list[0]->Name, "mallory");
  EXPECT_EQ(list[0]->Hash, "abc");
  EXPECT_EQ(list[0]->Reason, "spam");
  // The sent time is two hours ahead of UTC: 12:30 becomes 10:30.
  EXPECT_EQ(list[0]->Start, std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 30min);
  EXPECT_EQ(list[0]->Duration, 90s);
  EXPECT_FALSE(list[0]->IsUnbanned());
  // 129 exceeds the 128 bits of a 16-byte address. The mask is left empty and the entry is kept,
  // so one odd ban does not cost the whole list.
  EXPECT_TRUE(list[1]->Mask.empty());
  // No zone offset: the zero time.
  EXPECT_EQ(list[1]->Start, ZeroTime);
  EXPECT_EQ(list[1]->Duration, 0s);
  // 20 bits are two full bytes and four more bits: 255, 255, 240, 0.
  EXPECT_EQ(list[2]->Mask, (std::vector<uint8_t>{255, 255, 240, 0}));
  EXPECT_EQ(list[2]->Start, ZeroTime);
  EXPECT_TRUE(list[3]->Mask.empty());
  EXPECT_EQ(list[4]->Mask, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(BanMasks, PrefixForms) {
  EXPECT_EQ(prefixMask(0, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(prefixMask(32, 4), (std::vector<uint8_t>{255, 255, 255, 255}));
  // The second argument is the length in bytes. Nine bits fill the first byte and the top bit of
  // the second, which is 128.
  EXPECT_EQ(prefixMask(9, 4), (std::vector<uint8_t>{255, 128, 0, 0}));
  // A prefix longer than the address gives an empty mask instead of being cut to 32.
  EXPECT_TRUE(prefixMask(33, 4).empty());
  EXPECT_EQ(prefixMask(128, 16), std::vector<uint8_t>(16, 255));
  struct {
    std::vector<uint8_t> mask;
    // The number of leading ones, or 0 if the ones are not contiguous. 255, 254 counts 8 + 7 = 15.
    // A result of 0 therefore does not tell an all-zero mask from a malformed or empty one.
    uint32_t want;
  } lengths[] = {
      {{}, 0},
      {{0, 0, 0, 0}, 0},
      {{255, 255, 255, 255}, 32},
      {{255, 254, 0, 0}, 15},
      {{255, 255, 255, 0}, 24},
      {{255, 253, 0, 0}, 0},  // a one after a zero inside the byte
      {{255, 0, 1, 0}, 0},    // a one after the prefix
      {{128}, 1},
      {std::vector<uint8_t>(16, 255), 128},
  };
  for (const auto& c : lengths) EXPECT_EQ(prefixLength(c.mask), c.want) << ::testing::PrintToString(c.mask);
  // The two functions undo each other for every prefix a 16-byte address can have, both ends
  // included.
  for (uint32_t n = 0; n <= 128; ++n) EXPECT_EQ(prefixLength(prefixMask(n, 16)), n);
}

TEST(RFC3339, Parse) {
  using namespace std::chrono;
  // Two seconds before midnight on a leap day. The case with +01:30 is written as 1 March and must
  // be taken back across the month's end: 01:29:58 less 1:30 is 23:59:58 on 29 February.
  const Time base = sys_days(year(2024) / 2 / 29) + 23h + 59min + 58s;
  struct {
    std::string text;
    Time want;
  } cases[] = {
      {"2024-02-29T23:59:58Z", base},
      {"2024-02-29t23:59:58z", base},
      {"2024-03-01T01:29:58+01:30", base},
      {"2024-02-29T18:59:58-05:00", base},
      {"2024-02-29T23:59:58.25Z", base + 250ms},
      {"2024-02-29T23:59:58.123456789123Z", base + 123456789ns},
      {"1970-01-01T00:00:00Z", ZeroTime},
      {"1969-12-31T23:59:59Z", ZeroTime - 1s},
      // Not RFC 3339 date-times, or no offset: the zero time.
      {"2024-02-29T23:59:58", ZeroTime},
      {"2024-02-29 23:59:58Z", ZeroTime},
      {"2023-02-29T00:00:00Z", ZeroTime},
      {"2024-13-01T00:00:00Z", ZeroTime},
      {"2024-01-01T24:00:00Z", ZeroTime},
      {"2024-01-01T00:60:00Z", ZeroTime},
      {"2024-01-01T00:00:00.Z", ZeroTime},
      {"2024-01-01T00:00:00+0100", ZeroTime},
      {"2024-01-01T00:00:00+24:00", ZeroTime},
      {"2024-01-01T00:00:00Zjunk", ZeroTime},
      {"24-01-01T00:00:00Z", ZeroTime},
      {"", ZeroTime},
      // Outside what the clock holds.
      {"9999-12-31T23:59:59Z", ZeroTime},
      {"0001-01-01T00:00:00Z", ZeroTime},
  };
  for (const auto& c : cases) {
    // Digits beyond nanoseconds are cut off, not refused. A 64-bit count of nanoseconds reaches
    // about 292 years either side of 1970, which leaves out the years 1 and 9999. The epoch itself
    // parses to the same zero time as a failure, so callers cannot tell those two apart.
    EXPECT_EQ(parseRFC3339(c.text), c.want) << c.text;
  }
}

// ---- registered users ----

TEST(UserListHandler, Entries) {
  Session s;
  ASSERT_TRUE(s.feedText<MumbleProto::UserList>(MsgUserList, R"(
      users { user_id: 4 name: "dave" last_seen: "2025-01-02T03:04:05Z" last_channel: 2 }
      users { user_id: 7 last_seen: "2025-01-02T03:04:05" last_channel: 77 }
      users { user_id: 0 })"));
  ASSERT_EQ(s.ev->userLists().size(), 1u);
  const auto& list = *s.ev->userLists()[0].event.UserList;
  // Unusable details do not drop an entry: all three stay, in the order sent.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->UserID, 4u);
  EXPECT_EQ(list[0]->Name, "dave");
  using namespace std::chrono;
  EXPECT_EQ(list[0]->LastSeen, sys_days(year(2025) / 1 / 2) + 3h + 4min + 5s);
  EXPECT_EQ(list[0]->LastChannel, s.ch(2));
  // Entries fresh from the server start out unmodified, so only later edits by the application
  // mark them.
  EXPECT_FALSE(list[0]->IsChanged() || list[0]->IsDeregistered());
  EXPECT_EQ(list[1]->Name, "");
  // The time lacks a zone offset, so it parses to the zero time. The unknown channel 77 likewise
  // becomes null instead of failing the message.
  EXPECT_EQ(list[1]->LastSeen, ZeroTime);
  EXPECT_FALSE(list[1]->LastChannel);
  // 0 is a valid id; what counts is that the field was sent. An entry without one fails the whole
  // list.
  EXPECT_EQ(list[2]->UserID, 0u);

  auto member = list[0]->ACLUser();
  EXPECT_EQ(member->UserID, 4u);
  EXPECT_EQ(member->Name, "dave");
}

// ---- statistics ----

// A throw-away self-signed certificate, as DER.
std::string makeCertificate(const std::string& cn) {
  // The smart pointers free the key and the certificate on every early return. An empty string
  // signals failure, which the caller must check.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!key || !x) return {};
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  // The certificate takes its own reference to the key, so both can be freed separately.
  X509_set_pubkey(x.get(), key.get());
  // This points into the certificate and must not be freed here.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  // Issuer equal to subject makes it self-signed. The call copies the name, so the CN has to be
  // added before it.
  X509_set_issuer_name(x.get(), name);
  // The signature covers all the fields above, so it has to come last.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return {};
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. The caller owns it, hence the copy
  // into a string followed by OPENSSL_free.
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

TEST(UserStatsHandler, EachMessageReplacesTheRecord) {
  Session s(/*synced=*/false);
  // The message gives only seconds online, and the handler subtracts them from its own clock. The
  // two readings around the call bound that clock, so the check needs no fixed tolerance.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(s.feedText<MumbleProto::UserStats>(MsgUserStats, R"(
      session: 6 stats_only: true
      from_server { good: 1 late: 2 lost: 3 resync: 4 }
      udp_packets: 5 udp_ping_avg: 1.5 udp_ping_var: 2.5 tcp_packets: 6 tcp_ping_avg: 3.5 tcp_ping_var: 4.5
      version { version: 66304 release: "r" os: "o" os_version: "v" }
      onlinesecs: 60 idlesecs: 5 bandwidth: 40000 address: "\177\000\000\001"
      strong_certificate: true celt_versions: [-1, 7] opus: true)"));
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(s.ev->users().size(), 1u);
  EXPECT_EQ(s.ev->users()[0].event.Type, UserChangeStats);
  EXPECT_EQ(s.ev->users()[0].event.User, s.u(6));
  EXPECT_FALSE(s.ev->users()[0].event.Actor);
  EXPECT_EQ(s.ev->users()[0].event.String, "");
  auto st = s.u(6)->Stats;
  ASSERT_TRUE(st);
  EXPECT_EQ(st->User(), s.u(6));
  EXPECT_EQ(st->FromServer.Good, 1u);
  EXPECT_EQ(st->FromServer.Late, 2u);
  EXPECT_EQ(st->FromServer.Lost, 3u);
  EXPECT_EQ(st->FromServer.Resync, 4u);
  // No from_client was sent. The counters are unsigned, so barring wrap-around a zero sum means
  // that all four are zero.
  EXPECT_EQ(st->FromClient.Good + st->FromClient.Late + st->FromClient.Lost + st->FromClient.Resync, 0u);
  EXPECT_EQ(st->UDPPackets, 5u);
  EXPECT_EQ(st->UDPPingAverage, 1.5f);
  EXPECT_EQ(st->UDPPingVariance, 2.5f);
  EXPECT_EQ(st->TCPPackets, 6u);
  EXPECT_EQ(st->TCPPingAverage, 3.5f);
  EXPECT_EQ(st->TCPPingVariance, 4.5f);
  EXPECT_EQ(st->Version.Version, 66304u);
  EXPECT_EQ(st->Version.Release, "r");
  EXPECT_EQ(st->Version.OS, "o");
  EXPECT_EQ(st->Version.OSVersion, "v");
  // 60 seconds online puts the connection time between before - 60s and after - 60s.
  EXPECT_GE(st->Connected, before - 60s);
  EXPECT_LE(st->Connected, after - 60s);
  EXPECT_EQ(st->Idle, 5s);
  EXPECT_EQ(st->Bandwidth, 40000);
  EXPECT_EQ(st->IP, (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_TRUE(st->StrongCertificate);
  // The versions are signed; -1 must not come back as a large positive number.
  EXPECT_EQ(st->CELTVersions, (std::vector<int32_t>{-1, 7}));
  EXPECT_TRUE(st->Opus);

  // The same record, every field the message lacks reset.
  ASSERT_TRUE(s.feedText<MumbleProto::UserStats>(MsgUserStats, "session: 6 from_client { lost: 9 }"));
  // The handler fills the existing object again instead of allocating another, so a pointer kept
  // by the application sees the new values, and its old ones are gone.
  EXPECT_EQ(s.u(6)->Stats, st);
  EXPECT_EQ(st->FromClient.Lost, 9u);
  EXPECT_EQ(st->FromServer.Good, 0u);
  EXPECT_EQ(st->Version.Version, 0u);
  EXPECT_TRUE(st->Version.Release.empty());
  // Without onlinesecs the time is reset to zero; treating the field as 0 seconds would wrongly
  // give the present moment.
  EXPECT_EQ(st->Connected, ZeroTime);
  EXPECT_EQ(st->Idle, 0s);
  EXPECT_TRUE(st->IP.empty());
  EXPECT_FALSE(st->StrongCertificate || st->Opus);
  EXPECT_TRUE(st->CELTVersions.empty());
  EXPECT_EQ(st->TCPPackets, 0u);
  EXPECT_EQ(s.ev->users().size(), 2u);
}

TEST(UserStatsHandler, CertificatesThatParseAreKeptInOrder) {
  Session s;
  const std::string a = makeCertificate("alice"), b = makeCertificate("bob");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  MumbleProto::UserStats m;
  m.set_session(5);
  // Between two valid certificates stand four that must be skipped: an empty one, plain text, one
  // cut in half and one with a byte too many. The last still begins with a complete certificate,
  // so the handler has to check that the parser used up the whole input.
  m.add_certificates(a);
  m.add_certificates("");
  m.add_certificates("not a certificate");
  m.add_certificates(a.substr(0, a.size() / 2));
  m.add_certificates(a + "x");
  m.add_certificates(b);
  ASSERT_TRUE(s.feed(MsgUserStats, m));
  const auto& certs = s.u(5)->Stats->Certificates;
  // Rejected entries leave no gap: bob's certificate moves up to index 1, so positions here do not
  // match those in the message.
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].CommonName(), "alice");
  EXPECT_EQ(certs[0].Subject(), "CN=alice");
  EXPECT_EQ(certs[0].DER(), std::vector<uint8_t>(a.begin(), a.end()));
  EXPECT_EQ(certs[1].CommonName(), "bob");
  // The rejected ones left nothing in this thread's OpenSSL error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---- context actions ----

TEST(ContextActionHandler, AddReAddRemove) {
  Session s(/*synced=*/false);
  ASSERT_TRUE(s.feedText<MumbleProto::ContextActionModify>(
      MsgContextActionModify, R"(action: "kick-all" text: "Kick all" context: 3 operation: Add)"));
  ASSERT_EQ(s.ev->actions().size(), 1u);
  EXPECT_EQ(s.ev->actions()[0].event.Type, ContextActionAdd);
  auto a = s.ev->actions()[0].event.ContextAction;
  EXPECT_EQ(a->Name, "kick-all");
  EXPECT_EQ(a->Label, "Kick all");
  // The context is a bit set: 3 is server (1) plus channel (2).
  EXPECT_EQ(a->Type, ContextActionServer | ContextActionChannel);
  // The action refers back to its client weakly. The client's map owns the action, so a strong
  // pointer would form a cycle that keeps both alive.
  EXPECT_EQ(a->client.lock(), s.client);
  EXPECT_EQ(s.client->ContextActions.at("kick-all"), a);

  // Re-adding keeps the first record and says nothing.
  ASSERT_TRUE(s.feedText<MumbleProto::ContextActionModify>(
      MsgContextActionModify, R"(action: "kick-all" text: "Other" context: 4 operation: Add)"));
  EXPECT_EQ(s.ev->actions().size(), 1u);
  // The new label and context are ignored as well. To change an action, a server has to remove it
  // and add it again.
  EXPECT_EQ(s.client->ContextActions.at("kick-all")->Label, "Kick all");

  ASSERT_TRUE(s.feedText<MumbleProto::ContextActionModify>(MsgContextActionModify,
                                                           R"(action: "bare" operation: Add)"));
  auto bare = s.client->ContextActions.at("bare");
  EXPECT_EQ(bare->Label, "");
  // With no context sent the type is an empty set, and the action is still accepted.
  EXPECT_EQ(bare->Type.value, 0);

  ASSERT_TRUE(s.feedText<MumbleProto::ContextActionModify>(MsgContextActionModify,
                                                           R"(action: "kick-all" operation: Remove)"));
  ASSERT_EQ(s.ev->actions().size(), 3u);
  EXPECT_EQ(s.ev->actions()[2].event.Type, ContextActionRemove);
  // The event carries the very record that was added. It stays valid for whoever holds it,
  // although the client's map has already let go of it.
  EXPECT_EQ(s.ev->actions()[2].event.ContextAction, a);
  EXPECT_FALSE(s.client->ContextActions.contains("kick-all"));

  // Removing what is not there: no error, no event.
  ASSERT_TRUE(s.feedText<MumbleProto::ContextActionModify>(MsgContextActionModify,
                                                           R"(action: "kick-all" operation: Remove)"));
  EXPECT_EQ(s.ev->actions().size(), 3u);
}

}  // namespace
}  // namespace quorle::svctest

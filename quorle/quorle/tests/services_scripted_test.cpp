// The services over a real TLS session with the scripted server, for what
// the real server sends only through its admin interfaces and for exact
// edge cases. After each message that must produce no event, the server
// sends a text message; once that has arrived, the read task is past the
// message before it.

#include "google/protobuf/text_format.h"
#include "services_live.h"
#include "testing/scripted.h"

namespace quorle::svclive {
namespace {

using quorletest::ScriptedServer;
using quorletest::ScriptedSessionOptions;

// Parses a message from its text form. A partial message is allowed, so a test can leave out a
// required field on purpose. Text that does not parse marks the test as failed but still returns
// m, so the test goes on with what was read.
template <class M>
M text(const std::string& t) {
  M m;
  google::protobuf::TextFormat::Parser p;
  p.AllowPartialMessage(true);
  EXPECT_TRUE(p.ParseFromString(t, &m)) << t;
  return m;
}

// Holds one scripted session and its event log. If the start fails, s stays null and srv(),
// client() and sync() would dereference it, so a test checks t.s before anything else.
struct Scripted {
  std::unique_ptr<quorletest::ScriptedSession> s;
  std::shared_ptr<EventLog> log;
  // Makes each marker unique ("fence 1", "fence 2"), so sync() cannot be satisfied by the text of
  // an earlier call.
  int fence = 0;

  Scripted() {
    ScriptedSessionOptions o;
    // A second user and a channel to point at.
    o.beforeSync = [](ScriptedServer& srv) -> Status {
      if (auto r = srv.Send(text<MumbleProto::ChannelState>(R"(channel_id: 0 name: "Root")")); !r) return r;
      if (auto r = srv.Send(text<MumbleProto::ChannelState>(R"(channel_id: 4 parent: 0 name: "Four")")); !r)
        return r;
      return srv.Send(text<MumbleProto::UserState>(R"(session: 2 name: "other" channel_id: 4)"));
    };
    auto r = quorletest::StartScriptedSession(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) {
      s = std::move(*r);
      log = s->log;
    }
  }
  ScriptedServer& srv() { return *s->server; }
  Client& client() { return *s->client; }

  // Sends a text message and waits until the client has handled it.
  void sync() {
    const std::string marker = "fence " + std::to_string(++fence);
    MumbleProto::TextMessage m;
    m.set_message(marker);
    ASSERT_TRUE(srv().Send(m));
    ASSERT_TRUE(log->WaitFor(
        [&](const EventLog& l) { return !l.texts().empty() && l.texts().back().event.Message == marker; }));
  }
  // Texts are left out of the sum, so the messages of sync() do not count. Comparing it with 0
  // also relies on the states sent in the constructor having left no entries.
  size_t nonFenceEvents() {
    return log->With([](const EventLog& l) {
      return l.denied().size() + l.channels().size() + l.users().size() + l.acls().size() + l.bans().size() +
             l.userLists().size() + l.actions().size();
    });
  }
};

TEST(ScriptedServices, ContextActionsAddedReAddedRemovedTriggered) {
  Scripted t;
  ASSERT_TRUE(t.s);
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::ContextActionModify>(
      R"(action: "stats" text: "Show statistics" context: 6 operation: Add)")));
  ASSERT_TRUE(t.log->WaitFor([](const EventLog& l) { return l.actions().size() == 1; }));
  auto added = t.log->With([](const EventLog& l) { return l.actions()[0].event; });
  EXPECT_EQ(added.Type, ContextActionAdd);
  EXPECT_EQ(added.ContextAction->Name, "stats");
  EXPECT_EQ(added.ContextAction->Label, "Show statistics");
  // The context is a bit mask: 6 is 2 + 4, the channel and user bits without the server's 1.
  EXPECT_EQ(added.ContextAction->Type, ContextActionChannel | ContextActionUser);

  // Triggered at once: the server sees the name and the target.
  UserPtr other = waitUser(t.client(), "other");
  ChannelPtr four = waitChannel(t.client(), {"Four"});
  ASSERT_TRUE(other && four);
  added.ContextAction->TriggerUser(*other);
  auto m = t.srv().Read<MumbleProto::ContextAction>();
  ASSERT_TRUE(m) << m.error().Message();
  // The debug string lists only the fields that are set, so the exact match also proves that no
  // channel_id was sent along with the session.
  EXPECT_EQ(m->ShortDebugString(), R"(session: 2 action: "stats")");
  added.ContextAction->TriggerChannel(*four);
  m = t.srv().Read<MumbleProto::ContextAction>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ShortDebugString(), R"(channel_id: 4 action: "stats")");
  added.ContextAction->Trigger();
  m = t.srv().Read<MumbleProto::ContextAction>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ShortDebugString(), R"(action: "stats")");

  // Re-added: the first record stays and nothing is reported.
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::ContextActionModify>(
      R"(action: "stats" text: "Other label" context: 1 operation: Add)")));
  t.sync();
  EXPECT_EQ(t.log->With([](const EventLog& l) { return l.actions().size(); }), 1u);
  // The unchanged count alone would not show a record replaced in silence, so the label is read
  // from the client's own map as well.
  std::string label;
  t.client().Do([&] { label = t.client().ContextActions.at("stats")->Label; });
  EXPECT_EQ(label, "Show statistics");

  ASSERT_TRUE(t.srv().Send(text<MumbleProto::ContextActionModify>(R"(action: "stats" operation: Remove)")));
  ASSERT_TRUE(t.log->WaitFor([](const EventLog& l) { return l.actions().size() == 2; }));
  auto removed = t.log->With([](const EventLog& l) { return l.actions()[1].event; });
  EXPECT_EQ(removed.Type, ContextActionRemove);
  // Compares the pointers: the removal must report the very record the addition handed out, so
  // that an application can find it again.
  EXPECT_EQ(removed.ContextAction, added.ContextAction);
  // Starts as true so that the check below fails if the lambda never ran.
  bool present = true;
  t.client().Do([&] { present = t.client().ContextActions.contains("stats"); });
  EXPECT_FALSE(present);

  // Removing it again, or an operation outside the schema: nothing.
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::ContextActionModify>(R"(action: "stats" operation: Remove)")));
  // Sent as raw bytes because the text parser refuses an enum value the schema does not name.
  ASSERT_TRUE(t.srv().SendFrame(MsgContextActionModify, std::string("\x0a\x01x\x20\x09", 5)));
  t.sync();
  EXPECT_EQ(t.log->With([](const EventLog& l) { return l.actions().size(); }), 2u);
}

TEST(ScriptedServices, RefusalsOfTypeFiveOrUnknownIdsAreDropped) {
  Scripted t;
  ASSERT_TRUE(t.s);
  // The setup creates channels 0 and 4 and user 2, so 99 matches neither a session nor a channel.
  // The last entry has no type at all.
  for (const char* bad : {"type: H9K reason: \"hmm\"", "type: Permission session: 99",
                          "type: Permission channel_id: 99", "permission: 8"}) {
    ASSERT_TRUE(t.srv().Send(text<MumbleProto::PermissionDenied>(bad)));
  }
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::PermissionDenied>(
      R"(type: Permission permission: 8 channel_id: 4 session: 2 reason: "no")")));
  ASSERT_TRUE(t.log->WaitFor([](const EventLog& l) { return !l.denied().empty(); }));
  // The one valid refusal went out last. The fence after it makes sure that nothing else is still
  // on its way before the entries are counted.
  t.sync();
  t.log->With([&](const EventLog& l) {
    ASSERT_EQ(l.denied().size(), 1u);
    EXPECT_EQ(l.denied()[0].event.Type, PermissionDeniedPermission);
    EXPECT_EQ(l.denied()[0].event.Permission, PermissionSpeak);
    EXPECT_EQ(l.denied()[0].event.Channel->ID, 4u);
    EXPECT_EQ(l.denied()[0].event.User->Session, 2u);
    EXPECT_EQ(l.denied()[0].event.String, "no");
  });
}

TEST(ScriptedServices, QueryUsersWithNoAccessListWaiting) {
  Scripted t;
  ASSERT_TRUE(t.s);
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::QueryUsers>(R"(ids: 3 names: "three")")));
  // A list for an unknown channel is not held either.
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::ACL>("channel_id: 99 acls { user_id: 3 }")));
  // Names the same id as the list for channel 99. Had that list been held, this reply would
  // complete it and raise an event.
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::QueryUsers>(R"(ids: 3 names: "three")")));
  t.sync();
  EXPECT_EQ(t.nonFenceEvents(), 0u);

  ASSERT_TRUE(t.srv().Send(text<MumbleProto::ACL>("channel_id: 4 acls { user_id: 3 grant: 4 }")));
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::QueryUsers>(R"(ids: 3 names: "three")")));
  ASSERT_TRUE(t.log->WaitFor([](const EventLog& l) { return !l.acls().empty(); }));
  t.log->With([](const EventLog& l) {
    ASSERT_EQ(l.acls().size(), 1u);
    ASSERT_EQ(l.acls()[0].event.ACL->Rules.size(), 1u);
    // The list itself carries only the id 3, so the name must come from the QueryUsers reply sent
    // after it.
    EXPECT_EQ(l.acls()[0].event.ACL->Rules[0].User->Name, "three");
  });
}

TEST(ScriptedServices, MalformedBansAndDates) {
  Scripted t;
  ASSERT_TRUE(t.s);
  // Entries without their required address or mask spoil the whole list.
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::BanList>(R"(bans { mask: 8 })")));
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::BanList>(R"(bans { address: "\001\002\003\004" })")));
  // Raw bytes again: serialising a BanList would give a well-formed message, and this frame must
  // not be one.
  ASSERT_TRUE(t.srv().SendFrame(MsgBanList, std::string("\x0a\x05\x0a\x09", 4)));
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::UserList>(R"(users { name: "no id" })")));
  t.sync();
  EXPECT_EQ(t.nonFenceEvents(), 0u);

  ASSERT_TRUE(t.srv().Send(text<MumbleProto::BanList>(R"(
      bans { address: "\001\002\003\004" mask: 40 start: "2024-13-40T00:00:00Z" duration: 5 }
      bans { address: "\001\002\003\004" mask: 16 start: "2024-01-01T00:00:00" }
      bans { address: "\001\002\003\004" mask: 16 start: "2024-01-01T00:00:00-01:00" })")));
  ASSERT_TRUE(t.srv().Send(text<MumbleProto::UserList>(R"(
      users { user_id: 1 last_seen: "2024-01-01 00:00:00" }
      users { user_id: 2 last_seen: "2024-01-01T00:00:00+01:00" last_channel: 4 })")));
  ASSERT_TRUE(
      t.log->WaitFor([](const EventLog& l) { return l.bans().size() == 1 && l.userLists().size() == 1; }));
  using namespace std::chrono;
  // Midnight UTC, the base for the offsets below.
  const Time newYear = sys_days(year(2024) / 1 / 1);
  t.log->With([&](const EventLog& l) {
    const auto& bans = *l.bans()[0].event.BanList;
    ASSERT_EQ(bans.size(), 3u);
    // A mask of 40 bits does not fit an address of 4 bytes (32 bits). The mask comes out empty and
    // the 13th month gives ZeroTime, yet the entry stays in the list with its duration.
    EXPECT_TRUE(bans[0]->Mask.empty());
    EXPECT_EQ(bans[0]->Start, ZeroTime);
    EXPECT_EQ(bans[0]->Duration, 5s);
    EXPECT_EQ(bans[1]->Mask, (std::vector<uint8_t>{255, 255, 0, 0}));
    // The date is valid but has no time zone, which is enough to give ZeroTime.
    EXPECT_EQ(bans[1]->Start, ZeroTime);
    // Midnight at -01:00 is 01:00 UTC, an hour after newYear. The user list below has the opposite
    // case: midnight at +01:00 is 23:00 UTC on the day before.
    EXPECT_EQ(bans[2]->Start, newYear + 1h);
    const auto& users = *l.userLists()[0].event.UserList;
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]->LastSeen, ZeroTime);
    EXPECT_EQ(users[1]->LastSeen, newYear - 1h);
    ASSERT_TRUE(users[1]->LastChannel);
    EXPECT_EQ(users[1]->LastChannel->ID, 4u);
  });
}

TEST(ScriptedServices, StatisticsWithBadCertificates) {
  Scripted t;
  ASSERT_TRUE(t.s);
  MumbleProto::UserStats m;
  m.set_session(2);
  m.add_certificates("");
  // The length is needed because of the zero byte: 4 bytes and the 7 letters make 11. Without it
  // the string would end after three bytes.
  m.add_certificates(std::string("\x30\x82\x01\x00garbage", 11));
  m.set_onlinesecs(60);
  ASSERT_TRUE(t.srv().Send(m));
  ASSERT_TRUE(t.log->WaitFor([](const EventLog& l) { return !l.users().empty(); }));
  UserPtr other = waitUser(t.client(), "other");
  ASSERT_TRUE(other);
  t.client().Do([&] {
    ASSERT_TRUE(other->Stats);
    EXPECT_TRUE(other->Stats->Certificates.empty());
    // Connected is a point in time worked out from the 60 seconds online. Measured against a later
    // now it lies at least 60 s back, so 59 s leaves a second of slack.
    EXPECT_LT(other->Stats->Connected, std::chrono::system_clock::now() - 59s);
  });
  // The session goes on: TLS still works after the failed parses.
  t.sync();
}

}  // namespace
}  // namespace quorle::svclive

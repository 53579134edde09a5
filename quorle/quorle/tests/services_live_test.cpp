// The protocol services against Debian's mumble-server.

#include "services_live.h"

#include <fmt/format.h>

#include <atomic>
#include <set>

#include "quorle/textmessage.h"
#include "quorleutil/listener.h"
#include "testing/murmur.h"

namespace quorle::svclive {
namespace {

using quorletest::Dialled;
using quorletest::DialOptions;
using quorletest::MurmurOptions;
using quorletest::MurmurServer;

// A name no other test of this run uses.
std::string unique(const std::string& stem) {
  // One counter serves every stem and is never reset, so in a fresh process unique("alice") and
  // then unique("bob") give alice0 and bob1. The increment is atomic, so calls from several
  // threads still get different numbers.
  static std::atomic<int> n{0};
  return fmt::format("{}{}", stem, n.fetch_add(1));
}

// Returns null when there is no server, after marking the test as failed. The expectation does not
// stop the test, so a caller has to assert on the pointer before using it. Tests that come here
// may find channels, bans and accounts left by others, so they use unique names and compare counts
// with a baseline taken first.
MurmurServer* server() {
  auto s = MurmurServer::Shared();
  EXPECT_TRUE(s) << (s ? "" : s.error().Message());
  return s ? *s : nullptr;
}

// Null means that the dial failed, and the failure is already recorded together with the server's
// log. On success the result is dereferenced twice to reach the client: *a is the Dialled and **a
// the Client that the wait helpers take.
std::unique_ptr<Dialled> dial(const MurmurServer& srv, const std::string& name, DialOptions o = {}) {
  auto p = std::make_unique<Dialled>();
  auto r = p->Dial(srv.Address(), name, std::move(o));
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message()) << "\n" << srv.Log();
  if (!r) return nullptr;
  return p;
}

// The session with the rights that guests lack. The tests make channels, edit bans and access
// lists, rename accounts and kick through it.
std::unique_ptr<Dialled> dialSuperUser(const MurmurServer& srv) {
  DialOptions o;
  o.password = srv.SuperUserPassword();
  return dial(srv, "SuperUser", o);
}

// Dials as name with a certificate of its own (commonName), so that the
// user can register.
std::unique_ptr<Dialled> dialWithCertificate(const MurmurServer& srv, const std::string& name,
                                             const std::string& commonName) {
  // The certificate is made before dialling, and a failure here ends the helper without a
  // connection. Two calls with different common names give the tests separate accounts to
  // register.
  auto cert = srv.MakeClientCertificate(commonName);
  EXPECT_TRUE(cert) << (cert ? "" : cert.error().Message());
  if (!cert) return nullptr;
  DialOptions o;
  o.tls.CertificateFile = cert->pemFile;
  return dial(srv, name, o);
}

// Makes a permanent channel directly under the root. Add only sends the request, so the result
// comes from polling su's mirror until the server's answer has arrived, and it is null if that
// takes longer than the default five seconds. The record belongs to su's mirror: another client
// has to look the channel up by name to get its own. The name must be new, or the lookup would
// find the older channel at once.
ChannelPtr makeChannel(Dialled& su, const std::string& name) {
  ChannelPtr root = waitChannel(*su, {});
  if (!root) return nullptr;
  root->Add(name, false);
  return waitChannel(*su, {name});
}

TEST(LiveChat, ChannelPrivateAndTreeMessages) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  const std::string an = unique("alice"), bn = unique("bob");
  auto a = dial(*srv, an);
  auto b = dial(*srv, bn);
  ASSERT_TRUE(a && b);
  // Each client keeps records of its own, so the same user is a different pointer in each mirror.
  // Sending from a needs a's record of b, while the events that b logs are compared with b's
  // records. Waiting for both also ensures that each side knows the other before the first
  // message.
  UserPtr bInA = waitUser(**a, bn);
  ASSERT_TRUE(bInA);
  UserPtr aInB = waitUser(**b, an);
  ASSERT_TRUE(aInB);
  UserPtr bSelf = self(**b);
  ChannelPtr rootA = waitChannel(**a, {}), rootB = waitChannel(**b, {});
  ASSERT_TRUE(rootA && rootB);

  // The tags, the entities and the quoted attribute must all come through unchanged, since the
  // received text is compared with this string as a whole.
  const std::string html = R"(<b>bold</b> &amp; <a href="https://example.org/?a=1&amp;b=2">link</a>)";
  // All three messages leave on one connection, and the checks below rely on their order: index 0
  // is the channel message, 1 the private one and 2 the one to the tree.
  rootA->Send(html, false);
  bInA->Send("private <i>one</i>");
  rootA->Send("to the tree", true);
  ASSERT_TRUE(b->log->WaitFor([](const EventLog& l) { return l.texts().size() >= 3; })) << srv->Log();
  // The callback hands back a value, so it ends with a dummy 0. For the same reason it uses only
  // EXPECT macros: an ASSERT returns void and would not compile in a lambda that returns int.
  b->log->With([&](const EventLog& l) {
    const auto& ch = l.texts()[0].event;
    EXPECT_EQ(ch.Sender, aInB);
    EXPECT_EQ(ch.Message, html);
    EXPECT_EQ(ch.Channels, std::vector<ChannelPtr>{rootB});
    EXPECT_TRUE(ch.Users.empty());
    EXPECT_TRUE(ch.Trees.empty());
    const auto& pm = l.texts()[1].event;
    EXPECT_EQ(pm.Sender, aInB);
    EXPECT_EQ(pm.Message, "private <i>one</i>");
    EXPECT_EQ(pm.Users, std::vector<UserPtr>{bSelf});
    EXPECT_TRUE(pm.Channels.empty());
    const auto& tr = l.texts()[2].event;
    EXPECT_EQ(tr.Sender, aInB);
    EXPECT_EQ(tr.Trees, std::vector<ChannelPtr>{rootB});
    EXPECT_TRUE(tr.Channels.empty());
    return 0;
  });
  // The sender does not get its own messages back.
  EXPECT_TRUE(a->log->With([](const EventLog& l) { return l.texts().empty(); }));
}

TEST(LiveRefusals, UnregisteredUserIsRefused) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  auto a = dial(*srv, unique("guest"));
  ASSERT_TRUE(a);
  ChannelPtr root = waitChannel(**a, {});
  UserPtr me = self(**a);
  ASSERT_TRUE(root && me);

  // A permanent channel needs MakeChannel, which guests lack.
  root->Add(unique("nope"), false);
  // The first refusal is awaited before the second request goes out, which fixes their places in
  // the log at 0 and 1.
  ASSERT_TRUE(a->log->WaitFor([](const EventLog& l) { return !l.denied().empty(); })) << srv->Log();
  a->log->With([&](const EventLog& l) {
    const auto& e = l.denied()[0].event;
    EXPECT_EQ(e.Type, PermissionDeniedPermission);
    EXPECT_TRUE(e.Permission.Has(PermissionMakeChannel));
    EXPECT_EQ(e.Channel, root);
    EXPECT_EQ(e.User, me);
    return 0;
  });

  // Registering needs a certificate.
  me->Register();
  // The log keeps the earlier refusal, so the new one shows as a size of two rather than as a log
  // that is no longer empty.
  ASSERT_TRUE(a->log->WaitFor([](const EventLog& l) { return l.denied().size() >= 2; })) << srv->Log();
  a->log->With([&](const EventLog& l) {
    EXPECT_EQ(l.denied()[1].event.Type, PermissionDeniedMissingCertificate);
    return 0;
  });
}

// Starts a server of its own because the limits are set in its configuration. The values given
// here are the ones expected from the events further down.
TEST(LiveServerConfig, LimitsArriveAndPermissionsAreCached) {
  MurmurOptions o;
  o.ini = {{"textmessagelength", "4321"},
           {"imagemessagelength", "65432"},
           {"allowhtml", "false"},
           {"suggestVersion", "1.5.7"},
           {"suggestPushToTalk", "true"}};
  o.users = 33;
  auto srv = MurmurServer::Start(o);
  ASSERT_TRUE(srv) << srv.error().Message();
  auto a = dial(**srv, "limits");
  ASSERT_TRUE(a);
  // A config event carries only the fields that its message held, and the others stay empty. The
  // search therefore goes by the field and not by a fixed index, since several events arrive while
  // connecting.
  ASSERT_TRUE(a->log->WaitFor([](const EventLog& l) {
    for (const auto& [e, client] : l.configs()) {
      if (e.MaximumMessageLength) return true;
    }
    return false;
  })) << (*srv)->Log();
  a->log->With([&](const EventLog& l) {
    for (const auto& [e, client] : l.configs()) {
      if (!e.MaximumMessageLength) continue;
      EXPECT_EQ(*e.MaximumMessageLength, 4321);
      // These fields are optionals compared with plain values. An empty one equals no value, so a
      // missing field fails the check without a separate test for presence.
      EXPECT_EQ(e.MaximumImageMessageLength, 65432);
      EXPECT_EQ(e.AllowHTML, false);
      EXPECT_EQ(e.MaximumUsers, 33);
      // The negotiation's and the suggestions' fields come in events of their own.
      EXPECT_FALSE(e.CodecOpus);
      EXPECT_FALSE(e.SuggestVersion);
    }
    return 0;
  });
  // The suggestions come in another event than the limits, so having seen the limits does not mean
  // that these have arrived too.
  ASSERT_TRUE(a->log->WaitFor([](const EventLog& l) {
    for (const auto& [e, client] : l.configs()) {
      if (e.SuggestVersion) return true;
    }
    return false;
  })) << (*srv)->Log();
  a->log->With([&](const EventLog& l) {
    for (const auto& [e, client] : l.configs()) {
      if (!e.SuggestVersion) continue;
      EXPECT_EQ(e.SuggestVersion->SemanticVersion(), std::make_tuple(uint16_t{1}, uint8_t{5}, uint8_t{7}));
      EXPECT_EQ(e.SuggestPushToTalk, true);
      EXPECT_FALSE(e.MaximumMessageLength);
    }
    return 0;
  });

  // A channel whose permissions the server has not told this client yet.
  auto su = dialSuperUser(**srv);
  ASSERT_TRUE(su);
  const std::string cn = unique("perm");
  ASSERT_TRUE(makeChannel(*su, cn));
  // makeChannel returned su's record. The permissions are cached per client, so the test needs a's
  // own record of the channel.
  ChannelPtr ch = waitChannel(**a, {cn});
  ASSERT_TRUE(ch);
  std::optional<Permission> p;
  // The cached value is read inside Do, as the helpers do with the mirror. It is empty, which
  // differs from a known set of no permissions.
  a->client->Do([&] { p = ch->Permission(); });
  EXPECT_FALSE(p);
  // Taken before the request is sent. Taken afterwards, it could already count the answer, and the
  // wait would then skip the very entry it looks for.
  const size_t before = a->log->With([](const EventLog& l) { return l.channels().size(); });
  ch->RequestPermission();
  ASSERT_TRUE(a->log->WaitFor([&](const EventLog& l) {
    for (size_t i = before; i < l.channels().size(); ++i) {
      // Compares with == rather than Has: the event has to report the permission and no other
      // change.
      if (l.channels()[i].event.Channel == ch && l.channels()[i].event.Type == ChannelChangePermission)
        return true;
    }
    return false;
  })) << (*srv)->Log();
  a->client->Do([&] { p = ch->Permission(); });
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Has(PermissionTraverse | PermissionEnter | PermissionSpeak | PermissionTextMessage));
  EXPECT_FALSE(p->Has(PermissionKick));
}

TEST(LiveAccessList, FetchEditSendFetch) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  auto su = dialSuperUser(*srv);
  ASSERT_TRUE(su);
  // A registered account to put into the list.
  const std::string mn = unique("member");
  auto member = dialWithCertificate(*srv, mn, "acl member");
  ASSERT_TRUE(member);
  // The member registers itself, and the superuser's client learns of it from the server. The wait
  // below scans su's log from its start, so it succeeds even if the change came in before the wait
  // began.
  self(**member)->Register();
  UserPtr mInSu = waitUser(**su, mn);
  ASSERT_TRUE(mInSu);
  ASSERT_TRUE(waitUserChange(*su->log, mInSu, UserChangeRegistered)) << srv->Log();
  uint32_t memberID = 0;
  su->client->Do([&] { memberID = mInSu->UserID; });
  // Zero is what the variable started with, so this shows that a real ID was read. The list edits
  // below use it as a key.
  ASSERT_NE(memberID, 0u);

  ChannelPtr ch = makeChannel(*su, unique("acl"));
  ASSERT_TRUE(ch);
  ch->RequestACL();
  ASSERT_TRUE(su->log->WaitFor([](const EventLog& l) { return !l.acls().empty(); })) << srv->Log();
  // The pointer is copied out of the log, and the test then edits this same object. What it needs
  // to compare later is therefore recorded before the first push_back: the two counts and the
  // names of the inherited groups.
  std::shared_ptr<ACL> acl = su->log->With([](const EventLog& l) { return l.acls()[0].event.ACL; });
  EXPECT_EQ(acl->Channel, ch);
  const size_t groups = acl->Groups.size(), rules = acl->Rules.size();
  std::set<std::string> inheritedGroups;
  for (const auto& gr : acl->Groups) {
    if (gr->Inherited) inheritedGroups.insert(gr->Name);
  }
  size_t inheritedRules = 0;
  for (const auto& r : acl->Rules) inheritedRules += r.Inherited ? 1 : 0;
  // The root's default rules reach the new channel by inheritance.
  EXPECT_GT(inheritedRules, 0u);

  auto g = std::make_shared<ACLGroup>();
  g->Name = "crew";
  // The account is given by ID with an empty name. The ID appears twice, as the key of the map and
  // inside the record. The name is expected to be filled in when the list is fetched again.
  g->UsersAdd = ACLUsers{{memberID, std::make_shared<ACLUser>(ACLUser{memberID, ""})}};
  acl->Groups.push_back(g);
  // AppliesCurrent and AppliesChildren stay at their defaults here, and the second fetch has to
  // show both as true.
  ACLRule rule;
  rule.User = std::make_shared<ACLUser>(ACLUser{memberID, ""});
  rule.Granted = PermissionMakeChannel | PermissionLinkChannel;
  rule.Denied = PermissionWhisper;
  acl->Rules.push_back(rule);
  ACLRule forGroup;
  forGroup.AppliesChildren = false;
  // A rule names its group through the record and not through a string, so it shares the g that
  // was added to Groups.
  forGroup.Group = g;
  forGroup.Granted = PermissionMove;
  acl->Rules.push_back(forGroup);
  // The edited list goes out as a whole, and the next request follows on the same session. The
  // second answer therefore shows the state after the edit.
  su->client->Send(*acl);

  ch->RequestACL();
  ASSERT_TRUE(su->log->WaitFor([](const EventLog& l) { return l.acls().size() >= 2; })) << srv->Log();
  std::shared_ptr<ACL> again = su->log->With([](const EventLog& l) { return l.acls()[1].event.ACL; });
  EXPECT_EQ(again->Groups.size(), groups + 1);
  EXPECT_EQ(again->Rules.size(), rules + 2);
  for (const auto& gr : again->Groups) {
    // Sending the list back must not turn inherited groups into local ones. The new "crew" is not
    // in the set, so it is expected not to be inherited.
    EXPECT_EQ(gr->Inherited, inheritedGroups.contains(gr->Name)) << gr->Name;
  }
  std::shared_ptr<ACLGroup> crew;
  for (const auto& gr : again->Groups) {
    if (gr->Name == "crew") crew = gr;
  }
  ASSERT_TRUE(crew);
  EXPECT_FALSE(crew->Inherited);
  ASSERT_TRUE(crew->UsersAdd);
  ASSERT_TRUE(crew->UsersAdd->contains(memberID));
  // The names came with the list.
  EXPECT_EQ(crew->UsersAdd->at(memberID)->Name, mn);
  bool userRule = false, groupRule = false;
  for (const auto& r : again->Rules) {
    if (r.Inherited) continue;
    // A rule for a group has no user, so the pointer is tested before the ID is read. The same
    // holds for the group below.
    if (r.User && r.User->UserID == memberID) {
      userRule = true;
      EXPECT_EQ(r.User->Name, mn);
      EXPECT_EQ(r.Granted, PermissionMakeChannel | PermissionLinkChannel);
      EXPECT_EQ(r.Denied, PermissionWhisper);
      EXPECT_TRUE(r.AppliesCurrent && r.AppliesChildren);
    }
    if (r.Group && r.Group->Name == "crew") {
      groupRule = true;
      // Compares pointers: the rule must refer to the very record that stands in the list's
      // Groups, not to a second one of the same name.
      EXPECT_EQ(r.Group, crew);
      EXPECT_EQ(r.Granted, PermissionMove);
      EXPECT_FALSE(r.AppliesChildren);
    }
  }
  // Without the two flags the loop would pass even if neither rule had come back, as its checks
  // would never run.
  EXPECT_TRUE(userRule);
  EXPECT_TRUE(groupRule);
  // The channel is permanent and would otherwise stay on the server for the tests that follow.
  ch->Remove();
}

TEST(LiveBans, AddSeeUnban) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  auto su = dialSuperUser(*srv);
  ASSERT_TRUE(su);
  su->client->RequestBanList();
  ASSERT_TRUE(su->log->WaitFor([](const EventLog& l) { return !l.bans().empty(); })) << srv->Log();
  auto list = su->log->With([](const EventLog& l) { return l.bans()[0].event.BanList; });
  // The list may already hold other bans, so later sizes are compared with this one.
  const size_t before = list->size();

  // ::ffff:192.0.2.55, a documentation address.
  std::vector<uint8_t> addr(10, 0);
  addr.insert(addr.end(), {0xff, 0xff, 192, 0, 2, 55});
  // The reason is unique because it serves as the key by which the ban is found again.
  const std::string reason = unique("testing ban ");
  list->Add(addr, prefixMask(120, 16), reason, std::chrono::hours(1));
  // Sends the bans that were there before together with the new one. A ban that is left out is
  // lifted, which is how the removal below works.
  su->client->Send(*list);
  su->client->RequestBanList();
  ASSERT_TRUE(su->log->WaitFor([](const EventLog& l) { return l.bans().size() >= 2; })) << srv->Log();
  list = su->log->With([](const EventLog& l) { return l.bans()[1].event.BanList; });
  ASSERT_EQ(list->size(), before + 1);
  std::shared_ptr<Ban> mine;
  for (const auto& b : *list) {
    if (b->Reason == reason) mine = b;
  }
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->Address, addr);
  EXPECT_EQ(mine->Mask, prefixMask(120, 16));
  EXPECT_EQ(mine->Duration, std::chrono::hours(1));
  // The server dates it with an offset, so the start is known.
  const auto now = std::chrono::system_clock::now();
  EXPECT_GT(mine->Start, now - std::chrono::minutes(5));
  EXPECT_LT(mine->Start, now + std::chrono::minutes(5));

  // Only marks the record, which stays in the list. The ban ends when the list is sent without it.
  mine->Unban();
  su->client->Send(*list);
  su->client->RequestBanList();
  ASSERT_TRUE(su->log->WaitFor([](const EventLog& l) { return l.bans().size() >= 3; })) << srv->Log();
  list = su->log->With([](const EventLog& l) { return l.bans()[2].event.BanList; });
  EXPECT_EQ(list->size(), before);
  for (const auto& b : *list) EXPECT_NE(b->Reason, reason);
}

TEST(LiveRegisteredUsers, RegisterRenameDeregister) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  const std::string name = unique("carol");
  auto carol = dialWithCertificate(*srv, name, "registrant");
  ASSERT_TRUE(carol);
  UserPtr me = self(**carol);
  me->Register();
  ASSERT_TRUE(waitUserChange(*carol->log, me, UserChangeRegistered)) << srv->Log();
  uint32_t id = 0;
  carol->client->Do([&] { id = me->UserID; });
  ASSERT_NE(id, 0u);
  (void)carol->client->Disconnect();

  auto su = dialSuperUser(*srv);
  ASSERT_TRUE(su);
  // Here n is the number of lists that the log will hold once this answer is in, so the calls must
  // go 1, 2, 3. Repeating a number would return an older list, and skipping one would wait for an
  // answer that nobody asked for.
  auto fetch = [&](size_t n) -> std::shared_ptr<RegisteredUsers> {
    su->client->RequestUserList();
    if (!su->log->WaitFor([&](const EventLog& l) { return l.userLists().size() >= n; })) return nullptr;
    return su->log->With([&](const EventLog& l) { return l.userLists()[n - 1].event.UserList; });
  };
  // Looks up by ID because the name changes during the test. Null means that the account is not in
  // the list.
  auto find = [](const RegisteredUsers& list, uint32_t uid) -> std::shared_ptr<RegisteredUser> {
    for (const auto& u : list) {
      if (u->UserID == uid) return u;
    }
    return nullptr;
  };
  auto list = fetch(1);
  ASSERT_TRUE(list) << srv->Log();
  auto entry = find(*list, id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Name, name);
  const std::string renamed = unique("caroline");
  // The entry is shared with the list, so marking it changes what Send puts on the wire. The mark
  // has to be made on the same list that is sent.
  entry->SetName(renamed);
  su->client->Send(*list);

  list = fetch(2);
  ASSERT_TRUE(list) << srv->Log();
  // The new list has new entries, so the old pointer cannot show what the server stored.
  entry = find(*list, id);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Name, renamed);
  entry->Deregister();
  su->client->Send(*list);

  list = fetch(3);
  ASSERT_TRUE(list) << srv->Log();
  EXPECT_FALSE(find(*list, id));
}

TEST(LiveStats, AnotherUsersFiguresAndCertificate) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  const std::string name = unique("dave");
  auto dave = dialWithCertificate(*srv, name, "stats subject");
  ASSERT_TRUE(dave);
  auto su = dialSuperUser(*srv);
  ASSERT_TRUE(su);
  UserPtr d = waitUser(**su, name);
  ASSERT_TRUE(d);
  d->RequestStats();
  ASSERT_TRUE(su->log->WaitFor([&](const EventLog& l) {
    for (const auto& [e, client] : l.users()) {
      if (e.User == d && e.Type == UserChangeStats) return true;
    }
    return false;
  })) << srv->Log();
  // The figures are read inside Do because they hang on the mirror's record. A failing ASSERT in
  // here leaves only the lambda, which is enough since nothing follows it.
  su->client->Do([&] {
    ASSERT_TRUE(d->Stats);
    const UserStats& s = *d->Stats;
    EXPECT_EQ(s.User(), d);
    EXPECT_EQ(s.Version.Version, ClientVersion);
    EXPECT_EQ(s.Version.Release, "quorle");
    EXPECT_EQ(s.Version.OS, "linux");
    EXPECT_LE(s.Connected, std::chrono::system_clock::now());
    EXPECT_GT(s.Connected, std::chrono::system_clock::now() - std::chrono::minutes(5));
    // Nothing registered the Opus codec in this process, so the client did
    // not announce it.
    EXPECT_FALSE(s.Opus);
    EXPECT_EQ(s.IP.size(), 16u);
    ASSERT_GE(s.Certificates.size(), 1u);
    // The server sends the chain it saw, which repeats the self-signed one.
    for (const auto& c : s.Certificates) EXPECT_EQ(c.CommonName(), "stats subject");
  });
}

TEST(LiveRequests, UserChangesReachEveryClient) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  auto su = dialSuperUser(*srv);
  ASSERT_TRUE(su);
  const std::string en = unique("erin");
  auto erin = dial(*srv, en);
  ASSERT_TRUE(erin);
  // dest belongs to su's mirror and is what Move is given. Erin's client must have the channel as
  // well before the move, so its copy is awaited below.
  ChannelPtr dest = makeChannel(*su, unique("dest"));
  ASSERT_TRUE(dest);
  UserPtr eInSu = waitUser(**su, en);
  ASSERT_TRUE(eInSu);
  UserPtr eSelf = self(**erin);
  ChannelPtr destInE = waitChannel(**erin, {dest->Name});
  ASSERT_TRUE(destInE);

  // The steps run in order on one user and their effects stay: "undeafen" proves something only
  // because "deafen" came before it.
  struct Step {
    std::string name;
    std::function<void()> act;
    UserChangeType bits;
    // Runs once on each client's record of the user. The move is therefore checked by channel ID,
    // since the two mirrors hold different Channel pointers.
    std::function<bool(const User&)> check;
  } steps[] = {
      {"move", [&] { eInSu->Move(*dest); }, UserChangeChannel,
       [&](const User& u) { return u.Channel->ID == dest->ID; }},
      {"mute", [&] { eInSu->SetMuted(true); }, UserChangeAudio, [](const User& u) { return u.Muted; }},
      {"deafen", [&] { eInSu->SetDeafened(true); }, UserChangeAudio,
       [](const User& u) { return u.Deafened; }},
      {"undeafen", [&] { eInSu->SetDeafened(false); }, UserChangeAudio,
       [](const User& u) { return !u.Deafened; }},
      // Others may only clear a comment; the user sets its own.
      {"own comment", [&] { eSelf->SetComment("hello there"); }, UserChangeComment,
       [](const User& u) { return u.Comment == "hello there"; }},
      {"own self-mute", [&] { eSelf->SetSelfMuted(true); }, UserChangeAudio,
       [](const User& u) { return u.SelfMuted; }},
      {"own recording", [&] { eSelf->SetRecording(true); }, UserChangeRecording,
       [](const User& u) { return u.Recording; }},
      {"priority speaker", [&] { eInSu->SetPrioritySpeaker(true); }, UserChangePrioritySpeaker,
       [](const User& u) { return u.PrioritySpeaker; }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Both logs are marked before the step acts. Muting, deafening and self-muting all report
    // UserChangeAudio, so without the marks the event of an earlier step would satisfy the wait of
    // a later one.
    const size_t nsu = su->log->With([](const EventLog& l) { return l.users().size(); });
    const size_t ne = erin->log->With([](const EventLog& l) { return l.users().size(); });
    s.act();
    EXPECT_TRUE(waitUserChange(*su->log, eInSu, s.bits, nsu)) << srv->Log();
    EXPECT_TRUE(waitUserChange(*erin->log, eSelf, s.bits, ne)) << srv->Log();
    bool ok = false;
    su->client->Do([&] { ok = s.check(*eInSu); });
    EXPECT_TRUE(ok);
    erin->client->Do([&] { ok = s.check(*eSelf); });
    EXPECT_TRUE(ok);
  }
  dest->Remove();
}

TEST(LiveRequests, ChannelChangesComeBack) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  auto su = dialSuperUser(*srv);
  ASSERT_TRUE(su);
  const std::string an = unique("left"), bn = unique("right");
  ChannelPtr a = makeChannel(*su, an);
  ChannelPtr b = makeChannel(*su, bn);
  ASSERT_TRUE(a && b);
  auto waitEvent = [&](size_t from, const ChannelPtr& ch, ChannelChangeType bits) {
    return waitChannelChange(*su->log, ch, bits, from);
  };
  // Scans from the start because the channel was created before makeChannel returned.
  EXPECT_TRUE(waitEvent(0, a, ChannelChangeCreated));
  auto mark = [&] { return su->log->With([](const EventLog& l) { return l.channels().size(); }); };

  size_t n = mark();
  const std::string renamed = unique("renamed");
  // The record outlives the rename: a is still the same pointer, only its Name changes.
  a->SetName(renamed);
  EXPECT_TRUE(waitEvent(n, a, ChannelChangeName)) << srv->Log();
  su->client->Do([&] { EXPECT_EQ(a->Name, renamed); });

  n = mark();
  a->Link({b});
  // A link concerns both channels, and the change may be logged for either. The second wait starts
  // only if the first one ran out of time, and it looks from the same mark, so it still finds an
  // event that came meanwhile.
  EXPECT_TRUE(waitEvent(n, a, ChannelChangeLinks) || waitEvent(n, b, ChannelChangeLinks)) << srv->Log();
  // The predicate ignores the log and reads the mirror, since the event for one channel does not
  // show that both sides are updated. The result is dropped because the expectations below check
  // the same condition and name the side that fails.
  su->log->WaitFor(
      [&](const EventLog&) {
        bool linked = false;
        su->client->Do([&] { linked = a->Links.contains(b->ID) && b->Links.contains(a->ID); });
        return linked;
      },
      2s);
  su->client->Do([&] {
    EXPECT_TRUE(a->Links.contains(b->ID));
    EXPECT_TRUE(b->Links.contains(a->ID));
  });

  n = mark();
  // Without arguments Unlink names each channel that a is linked to, so it depends on the Links in
  // the mirror and is called inside Do.
  su->client->Do([&] { a->Unlink(); });
  EXPECT_TRUE(waitEvent(n, a, ChannelChangeLinks) || waitEvent(n, b, ChannelChangeLinks)) << srv->Log();
  // As with linking, one event is not proof that both records are up to date, so the mirror is
  // polled for up to two seconds.
  const auto end = std::chrono::steady_clock::now() + 2s;
  bool unlinked = false;
  while (!unlinked && std::chrono::steady_clock::now() < end) {
    su->client->Do([&] { unlinked = a->Links.empty() && b->Links.empty(); });
    if (!unlinked) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(unlinked);

  struct Step {
    std::string name;
    std::function<void()> act;
    ChannelChangeType bits;
    std::function<bool()> check;
  } steps[] = {
      {"description", [&] { a->SetDescription("about <b>this</b>"); }, ChannelChangeDescription,
       [&] { return a->Description == "about <b>this</b>"; }},
      {"position", [&] { a->SetPosition(-7); }, ChannelChangePosition, [&] { return a->Position == -7; }},
      {"max users", [&] { a->SetMaxUsers(12); }, ChannelChangeMaxUsers, [&] { return a->MaxUsers == 12; }},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    n = mark();
    st.act();
    EXPECT_TRUE(waitEvent(n, a, st.bits)) << srv->Log();
    bool ok = false;
    // The check reads a, which belongs to su's mirror, so it runs inside Do and only its result
    // comes out.
    su->client->Do([&] { ok = st.check(); });
    EXPECT_TRUE(ok);
  }

  // A single mark covers both removals. Each wait searches from it, so the order of the two events
  // does not matter.
  n = mark();
  a->Remove();
  b->Remove();
  EXPECT_TRUE(waitEvent(n, a, ChannelChangeRemoved)) << srv->Log();
  EXPECT_TRUE(waitEvent(n, b, ChannelChangeRemoved)) << srv->Log();
  // A removed record no longer leads to a client, though the test still holds the pointer.
  EXPECT_FALSE(a->GetClient());
}

TEST(LiveRequests, KickReachesEveryClient) {
  auto* srv = server();
  ASSERT_TRUE(srv);
  auto su = dialSuperUser(*srv);
  ASSERT_TRUE(su);
  const std::string name = unique("frank");
  auto frank = dial(*srv, name);
  ASSERT_TRUE(frank);
  UserPtr f = waitUser(**su, name);
  ASSERT_TRUE(f);
  UserPtr suSelf = self(**su);
  // The listener fills this while the test waits, so both sides take mu before touching it.
  std::vector<DisconnectEvent> ends;
  std::mutex mu;
  auto l = std::make_shared<quorleutil::Listener>();
  l->Disconnect = [&](const DisconnectEvent& e) {
    std::lock_guard lk(mu);
    ends.push_back(e);
    // The stored copy lets go of its client, so the vector does not hold on to it. The event
    // itself is const and stays as it was.
    ends.back().Client.reset();
  };
  // Attached before the kick is sent, so the disconnect cannot come first and be missed.
  auto d = frank->config->Attach(l);
  f->Kick("out you go");
  // Both bits must be set in the same event: a user who simply left would have only the first.
  ASSERT_TRUE(waitUserChange(*su->log, f, UserChangeDisconnected | UserChangeKicked)) << srv->Log();
  su->log->With([&](const EventLog& lg) {
    for (const auto& [e, client] : lg.users()) {
      if (e.User != f || !e.Type.Has(UserChangeKicked)) continue;
      EXPECT_EQ(e.Actor, suSelf);
      EXPECT_EQ(e.String, "out you go");
      EXPECT_FALSE(e.Type.Has(UserChangeBanned));
    }
    return 0;
  });
  const auto end = std::chrono::steady_clock::now() + 5s;
  // The kick is seen by su and by frank on separate connections, so the first having arrived says
  // nothing about the second. This wait is bounded at five seconds.
  while (frank->client->State() != StateDisconnected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(frank->client->State(), StateDisconnected);
  // Leaves time for the listener after the state has changed, and for a second call that would
  // break the count below. The lock is taken only afterwards, or the listener would be held up by
  // it.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lk(mu);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Type, DisconnectKicked);
  d->Detach();
}

}  // namespace
}  // namespace quorle::svclive

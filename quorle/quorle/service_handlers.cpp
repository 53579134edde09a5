// Handlers of the protocol services: chat, refusals, permission cache,
// server configuration, access lists, bans, registered users, statistics
// and context actions. All run on the read task.

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "Mumble.pb.h"
#include "quorle/acl.h"
#include "quorle/bans.h"
#include "quorle/client.h"
#include "quorle/contextaction.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorle/rfc3339.h"
#include "quorle/userlist.h"
#include "quorle/userstats.h"

namespace quorle {
namespace {

// Builds the id-to-user map of one group list, with the names left blank until handleQueryUsers
// fills them in. An empty list gives nullopt and not an empty map, and an id sent twice ends up as
// one entry.
template <class Ids>
std::optional<ACLUsers> aclUsers(const Ids& ids) {
  if (ids.empty()) return std::nullopt;
  ACLUsers users;
  for (uint32_t id : ids) users[id] = std::make_shared<ACLUser>(ACLUser{id, {}});
  return users;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// ---- text messages and server notices ----

Status handleTextMessage(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::TextMessage>(c, payload);
  if (!m) return Fail(m.error());
  // No lock: this only reads the mirror, and the read task is its only writer.
  TextMessageEvent e;
  e.Client = c.shared_from_this();
  // An actor missing from the mirror does not fail the message; the text is still delivered.
  if (m->has_actor()) e.Sender = findUser(c, m->actor());
  // Ids the mirror does not hold are skipped here and in the two loops below, so the event can
  // name fewer targets than the message did.
  for (uint32_t s : m->session()) {
    if (auto u = findUser(c, s)) e.Users.push_back(std::move(u));
  }
  for (uint32_t id : m->channel_id()) {
    if (auto ch = findChannel(c, id)) e.Channels.push_back(std::move(ch));
  }
  for (uint32_t id : m->tree_id()) {
    if (auto ch = findChannel(c, id)) e.Trees.push_back(std::move(ch));
  }
  e.Message = m->message();
  internal::Access::onTextMessage(c.Config->Listeners, e);
  return {};
}

// Works out the denial type first, then resolves the user and channel it names, and reports the
// event once all of that has succeeded.
Status handlePermissionDenied(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::PermissionDenied>(c, payload);
  if (!m) return Fail(m.error());
  // A type number the schema does not list is kept by the decoder among the
  // unknown fields; it was sent all the same.
  std::optional<int64_t> type;
  if (m->has_type()) {
    type = static_cast<int64_t>(m->type());
  } else if (auto raw = rawVarintField(payload, MumbleProto::PermissionDenied::kTypeFieldNumber)) {
    // Narrowing to 32 bits first restores a negative number: an enum value of -1 travels as a
    // 64-bit varint with all bits set and comes back here as -1.
    type = static_cast<int64_t>(static_cast<int32_t>(*raw));
  }
  if (!type || *type == MumbleProto::PermissionDenied::H9K) return Fail(errInvalidProtobuf);
  PermissionDeniedEvent e;
  e.Client = c.shared_from_this();
  e.Type = PermissionDeniedType(*type);
  // Reason and name share one field of the event, so the name wins when both are present.
  if (m->has_reason()) e.String = m->reason();
  if (m->has_name()) e.String = m->name();
  // Unlike a text message, a denial that names an unknown session or channel is refused as
  // invalid. A listener is therefore never handed a denial whose named user or channel was
  // silently left out.
  if (m->has_session()) {
    e.User = findUser(c, m->session());
    if (!e.User) return Fail(errInvalidProtobuf);
  }
  if (m->has_channel_id()) {
    e.Channel = findChannel(c, m->channel_id());
    if (!e.Channel) return Fail(errInvalidProtobuf);
  }
  if (m->has_permission()) e.Permission = Permission(static_cast<int64_t>(m->permission()));
  internal::Access::onPermissionDenied(c.Config->Listeners, e);
  return {};
}

// Updates the cached permissions that Channel::Permission() reads. A message may empty the cache,
// store one channel's value, or do both, and the channels touched are reported afterwards.
Status handlePermissionQuery(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::PermissionQuery>(c, payload);
  if (!m) return Fail(m.error());
  // The target is looked up before the cache is touched, so a message with an unknown channel
  // fails without having flushed anything.
  ChannelPtr target;
  if (m->has_channel_id() && m->has_permissions()) {
    target = findChannel(c, m->channel_id());
    if (!target) return Fail(errInvalidProtobuf);
  }
  // Filled under the lock and reported after it is released, so listeners run without this lock
  // being held and see the finished cache.
  std::vector<ChannelPtr> changed;
  {
    WriteLock lk(internal::state(c).volatile_);
    if (m->has_flush() && m->flush()) {
      std::unordered_map<uint32_t, Permission> old;
      // The swap empties the cache in one step and keeps the old ids, which are needed to tell
      // listeners whose value has gone.
      old.swap(internal::state(c).permissions);
      for (const auto& [id, perm] : old) {
        // A channel removed since it was cached has nothing to report.
        if (auto ch = findChannel(c, id)) changed.push_back(std::move(ch));
      }
    }
    // Stored after the flush; the other way round, a message carrying both would throw away its
    // own new value.
    if (target) {
      internal::state(c).permissions[target->ID] = Permission(static_cast<int64_t>(m->permissions()));
      changed.push_back(target);
    }
  }
  ClientPtr self = c.shared_from_this();
  for (const auto& ch : changed) {
    ChannelChangeEvent e;
    e.Client = self;
    e.Type = ChannelChangePermission;
    e.Channel = ch;
    internal::Access::onChannelChange(c.Config->Listeners, e);
  }
  return {};
}

// Passes the server's limits on as an event and stores nothing here. A setting absent from the
// message is left as the event's default.
Status handleServerConfig(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::ServerConfig>(c, payload);
  if (!m) return Fail(m.error());
  ServerConfigEvent e;
  e.Client = c.shared_from_this();
  if (m->has_max_bandwidth()) e.MaximumBitrate = static_cast<int64_t>(m->max_bandwidth());
  if (m->has_welcome_text()) e.WelcomeMessage = m->welcome_text();
  if (m->has_allow_html()) e.AllowHTML = m->allow_html();
  if (m->has_message_length()) e.MaximumMessageLength = static_cast<int64_t>(m->message_length());
  if (m->has_image_message_length())
    e.MaximumImageMessageLength = static_cast<int64_t>(m->image_message_length());
  if (m->has_max_users()) e.MaximumUsers = static_cast<int64_t>(m->max_users());
  internal::Access::onServerConfig(c.Config->Listeners, e);
  return {};
}

// Uses the same event and listener call as handleServerConfig but fills in the Suggest fields
// alone, so a listener has to check which fields are set.
Status handleSuggestConfig(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::SuggestConfig>(c, payload);
  if (!m) return Fail(m.error());
  ServerConfigEvent e;
  e.Client = c.shared_from_this();
  if (m->has_version()) {
    quorle::Version v;
    v.Version = m->version();
    e.SuggestVersion = v;
  }
  if (m->has_positional()) e.SuggestPositional = m->positional();
  if (m->has_push_to_talk()) e.SuggestPushToTalk = m->push_to_talk();
  internal::Access::onServerConfig(c.Config->Listeners, e);
  return {};
}

// ---- access lists ----

Status handleACL(Client& c, std::span<const uint8_t> payload) {
  // A list still waiting for its names is given up now, not once this one
  // is built: two lists at their bound are not held at once.
  internal::state(c).tmpACL.reset();
  auto m = decodeMessage<MumbleProto::ACL>(c, payload);
  if (!m) return Fail(m.error());
  auto acl = std::make_shared<ACL>();
  // An absent flag counts as true, here and for the flags of the groups and rules below.
  acl->Inherits = m->has_inherit_acls() ? m->inherit_acls() : true;
  acl->Channel = findChannel(c, m->channel_id());
  // The names that follow belong to this list, not to one still waiting.
  if (!acl->Channel) return Fail(errInvalidProtobuf);

  // The keys are views into the names held by m, so m has to stay alive and unchanged while this
  // map is in use. Groups are read before rules because the rules look up their group here.
  std::unordered_map<std::string_view, std::shared_ptr<ACLGroup>> byName;
  for (const auto& g : m->groups()) {
    auto group = std::make_shared<ACLGroup>();
    group->Name = g.name();
    group->Inherited = g.has_inherited() ? g.inherited() : true;
    group->InheritUsers = g.has_inherit() ? g.inherit() : true;
    group->Inheritable = g.has_inheritable() ? g.inheritable() : true;
    group->UsersAdd = aclUsers(g.add());
    group->UsersRemove = aclUsers(g.remove());
    group->UsersInherited = aclUsers(g.inherited_members());
    byName.try_emplace(g.name(), group);  // the first of a name, as a rule finds it
    acl->Groups.push_back(std::move(group));
  }
  for (const auto& r : m->acls()) {
    ACLRule rule;
    rule.AppliesCurrent = r.has_apply_here() ? r.apply_here() : true;
    rule.AppliesChildren = r.has_apply_subs() ? r.apply_subs() : true;
    rule.Inherited = r.has_inherited() ? r.inherited() : true;
    rule.Granted = Permission(static_cast<int64_t>(r.grant()));
    rule.Denied = Permission(static_cast<int64_t>(r.deny()));
    // A user id takes precedence over a group name. A rule with neither keeps both pointers as
    // they were.
    if (r.has_user_id()) {
      rule.User = std::make_shared<ACLUser>(ACLUser{r.user_id(), {}});
    } else if (r.has_group()) {
      // The rule points to the same object that stands in acl->Groups, so a later change to that
      // group, such as its members' names, shows through the rule as well.
      if (auto it = byName.find(r.group()); it != byName.end()) rule.Group = it->second;
      // The new group is not added to byName or to acl->Groups. Two rules that both name "all" get
      // an object each.
      if (!rule.Group) {
        // A group the list does not define (a built-in one such as "all").
        rule.Group = std::make_shared<ACLGroup>();
        rule.Group->Name = r.group();
      }
    }
    acl->Rules.push_back(std::move(rule));
  }
  // Held until the server sends the members' names; a newer list replaces it.
  internal::state(c).tmpACL = std::move(acl);
  return {};
}

// Finishes what handleACL began: puts the names into the waiting list and hands it to the
// listeners. Without a waiting list the message is refused as incomplete. A message that does not
// decode returns earlier and leaves the list waiting.
Status handleQueryUsers(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::QueryUsers>(c, payload);
  if (!m) return Fail(m.error());
  if (!internal::state(c).tmpACL) return Fail(errIncompleteProtobuf);
  // Taken out of the state before the event goes out, so one list is reported once; a second
  // QueryUsers needs a new ACL message first.
  std::shared_ptr<ACL> acl = std::move(internal::state(c).tmpACL);
  internal::state(c).tmpACL.reset();

  std::unordered_map<uint32_t, std::string> names;
  // Ids and names are two parallel lists paired by position. With 3 ids and 2 names, the third id
  // is ignored instead of reading past the end.
  const int n = std::min(m->ids_size(), m->names_size());
  for (int i = 0; i < n; ++i) names[m->ids(i)] = m->names(i);
  // An id the server did not name gets an empty string, so the list is still delivered when names
  // are missing.
  auto name = [&](ACLUser& u) {
    auto it = names.find(u.UserID);
    u.Name = it == names.end() ? std::string() : it->second;
  };
  for (const auto& g : acl->Groups) {
    // Each pointer leads to an optional: one star tests whether the list was sent, two stars reach
    // the map itself.
    for (auto* users : {&g->UsersAdd, &g->UsersRemove, &g->UsersInherited}) {
      if (!*users) continue;
      for (auto& [id, u] : **users) name(*u);
    }
  }
  for (auto& r : acl->Rules) {
    if (r.User) name(*r.User);
  }

  ACLEvent e;
  e.Client = c.shared_from_this();
  e.ACL = std::move(acl);
  internal::Access::onACL(c.Config->Listeners, e);
  return {};
}

// ---- bans ----

Status handleBanList(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::BanList>(c, payload);
  if (!m) return Fail(m.error());
  auto list = std::make_shared<BanList>();
  for (const auto& b : m->bans()) {
    auto ban = std::make_shared<Ban>();
    ban->Address = bytesOf(b.address());
    // The mask length follows the address: 16 bytes for a 16-byte address and 4 for any other
    // size, so the address must be set first.
    if (b.has_mask()) ban->Mask = prefixMask(b.mask(), ban->Address.size() == 16 ? 16 : 4);
    if (b.has_name()) ban->Name = b.name();
    if (b.has_hash()) ban->Hash = b.hash();
    if (b.has_reason()) ban->Reason = b.reason();
    // A start that is absent and one that does not parse look the same to the listener: both are
    // ZeroTime.
    ban->Start = b.has_start() ? parseRFC3339(b.start()) : ZeroTime;
    if (b.has_duration()) ban->Duration = std::chrono::seconds(b.duration());
    list->push_back(std::move(ban));
  }
  BanListEvent e;
  e.Client = c.shared_from_this();
  e.BanList = std::move(list);
  internal::Access::onBanList(c.Config->Listeners, e);
  return {};
}

// ---- registered users ----

Status handleUserList(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::UserList>(c, payload);
  if (!m) return Fail(m.error());
  auto list = std::make_shared<RegisteredUsers>();
  for (const auto& u : m->users()) {
    auto ru = std::make_shared<RegisteredUser>();
    ru->UserID = u.user_id();
    if (u.has_name()) ru->Name = u.name();
    ru->LastSeen = u.has_last_seen() ? parseRFC3339(u.last_seen()) : ZeroTime;
    // A last channel that has since been removed does not fail the list; the user is still
    // reported.
    if (u.has_last_channel()) ru->LastChannel = findChannel(c, u.last_channel());
    list->push_back(std::move(ru));
  }
  UserListEvent e;
  e.Client = c.shared_from_this();
  e.UserList = std::move(list);
  internal::Access::onUserList(c.Config->Listeners, e);
  return {};
}

// ---- statistics ----

Status handleUserStats(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::UserStats>(c, payload);
  if (!m) return Fail(m.error());
  // A missing session and an unknown one fail with different errors, and both are checked before
  // any record is changed.
  if (!m->has_session()) return Fail(errIncompleteProtobuf);
  UserPtr user = findUser(c, m->session());
  if (!user) return Fail(errInvalidProtobuf);

  // Parsed before taking the lock: nothing here touches the mirror.
  std::vector<Certificate> certs;
  for (const std::string& der : m->certificates()) {
    // Empty and unreadable certificates are skipped without failing the message, so positions in
    // the result need not match those in the message.
    if (der.empty()) continue;
    auto cert = Certificate::FromDER(std::span(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
    if (cert) certs.push_back(std::move(*cert));
  }
  // Read before waiting for the lock, so that the wait does not shift the connection time worked
  // out below.
  const auto now = std::chrono::system_clock::now();
  {
    WriteLock lk(internal::state(c).volatile_);
    // An existing record is overwritten in place, so code that already holds the pointer sees the
    // new figures. It must take part in the same locking to read them.
    if (!user->Stats) user->Stats = std::make_shared<UserStats>();
    UserStats& s = *user->Stats;
    // Each message replaces the whole record.
    s = UserStats{};
    s.UserRef = user;
    // Copies the counters that are present, so both directions of the traffic treat absent ones
    // alike.
    auto udp = [](UserStatsUDP& out, const MumbleProto::UserStats::Stats& in) {
      if (in.has_good()) out.Good = in.good();
      if (in.has_late()) out.Late = in.late();
      if (in.has_lost()) out.Lost = in.lost();
      if (in.has_resync()) out.Resync = in.resync();
    };
    if (m->has_from_client()) udp(s.FromClient, m->from_client());
    if (m->has_from_server()) udp(s.FromServer, m->from_server());
    if (m->has_udp_packets()) s.UDPPackets = m->udp_packets();
    if (m->has_udp_ping_avg()) s.UDPPingAverage = m->udp_ping_avg();
    if (m->has_udp_ping_var()) s.UDPPingVariance = m->udp_ping_var();
    if (m->has_tcp_packets()) s.TCPPackets = m->tcp_packets();
    if (m->has_tcp_ping_avg()) s.TCPPingAverage = m->tcp_ping_avg();
    if (m->has_tcp_ping_var()) s.TCPPingVariance = m->tcp_ping_var();
    if (m->has_version()) {
      const auto& v = m->version();
      s.Version.Version = v.version();
      s.Version.Release = v.release();
      s.Version.OS = v.os();
      s.Version.OSVersion = v.os_version();
    }
    // Turns a length of time into a moment: 90 seconds online gives now minus 90 seconds. Idle
    // stays a length of time.
    if (m->has_onlinesecs()) s.Connected = now - std::chrono::seconds(m->onlinesecs());
    if (m->has_idlesecs()) s.Idle = std::chrono::seconds(m->idlesecs());
    if (m->has_bandwidth()) s.Bandwidth = m->bandwidth();
    if (m->has_address()) s.IP = bytesOf(m->address());
    // The certificates are complete by now, so a plain move is enough while the lock is held.
    s.Certificates = std::move(certs);
    s.StrongCertificate = m->strong_certificate();
    s.CELTVersions.assign(m->celt_versions().begin(), m->celt_versions().end());
    if (m->has_opus()) s.Opus = m->opus();
  }
  UserChangeEvent e;
  e.Client = c.shared_from_this();
  e.Type = UserChangeStats;
  e.User = user;
  internal::Access::onUserChange(c.Config->Listeners, e);
  return {};
}

// ---- context actions ----

Status handleContextActionModify(Client& c, std::span<const uint8_t> payload) {
  // Adds or removes one entry in the client's map of actions under the lock, then reports the
  // change once the lock is released. The early returns inside the switch end without an event.
  auto m = decodeMessage<MumbleProto::ContextActionModify>(c, payload);
  if (!m) return Fail(m.error());
  // An operation number outside the schema's reaches us as an absent one.
  if (!m->has_action() || !m->has_operation()) return Fail(errInvalidProtobuf);
  ContextActionChangeEvent e;
  {
    WriteLock lk(internal::state(c).volatile_);
    switch (m->operation()) {
      case MumbleProto::ContextActionModify::Add: {
        // A repeated name keeps the first entry and its label. This test comes before the bound,
        // so a repeat on a full map is not counted as dropped.
        if (c.ContextActions.contains(m->action())) return {};
        if (c.ContextActions.size() >= kMaxContextActions) {
          // The drop is counted and the handler still returns success, as a full map is no error
          // of the message.
          c.Dropped.ContextActions.fetch_add(1);
          return {};
        }
        auto a = std::make_shared<ContextAction>();
        a->Name = m->action();
        // The client owns the action through its map. A strong pointer back would form a cycle and
        // keep both alive.
        a->client = c.weak_from_this();
        if (m->has_text()) a->Label = m->text();
        if (m->has_context()) a->Type = ContextActionType(static_cast<int64_t>(m->context()));
        c.ContextActions.emplace(a->Name, a);
        e.Type = ContextActionAdd;
        e.ContextAction = std::move(a);
        break;
      }
      case MumbleProto::ContextActionModify::Remove: {
        auto it = c.ContextActions.find(m->action());
        // Removing an unknown action is accepted quietly, which also covers actions that were
        // dropped at the bound.
        if (it == c.ContextActions.end()) return {};
        e.Type = ContextActionRemove;
        // The pointer is moved out before the erase, so the event can still show the listener what
        // was removed.
        e.ContextAction = std::move(it->second);
        c.ContextActions.erase(it);
        break;
      }
      default:
        return Fail(errInvalidProtobuf);
    }
  }
  // The lock's scope has ended here, so listeners are called without it.
  e.Client = c.shared_from_this();
  internal::Access::onContextActionChange(c.Config->Listeners, e);
  return {};
}

}  // namespace quorle

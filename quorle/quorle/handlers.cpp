// The dispatch table and the session and mirror handlers.

#include "quorle/internal/handlers.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"

namespace quorle {

const std::array<Handler, 26> handlers = {
    handleVersion,
    handleUDPTunnel,
    handleAuthenticate,
    handlePing,
    handleReject,
    handleServerSync,
    handleChannelRemove,
    handleChannelState,
    handleUserRemove,
    handleUserState,
    handleBanList,
    handleTextMessage,
    handlePermissionDenied,
    handleACL,
    handleQueryUsers,
    handleCryptSetup,
    handleContextActionModify,
    handleContextAction,
    handleUserList,
    handleVoiceTarget,
    handlePermissionQuery,
    handleCodecVersion,
    handleUserStats,
    handleRequestBlob,
    handleServerConfig,
    handleSuggestConfig,
};

std::optional<uint64_t> rawVarintField(std::span<const uint8_t> payload, int field) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(payload.data(), static_cast<int>(payload.size()));
  std::optional<uint64_t> found;
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (WireFormatLite::GetTagFieldNumber(tag) == field &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      uint64_t v = 0;
      if (!in.ReadVarint64(&v)) return found;
      found = v;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return found;
    }
  }
  return found;
}

std::atomic<uint64_t>& droppedListEntries(Client& c) { return c.Dropped.ListEntries; }

ChannelPtr findChannel(const Client& c, uint32_t id) {
  auto it = c.Channels.find(id);
  return it == c.Channels.end() ? nullptr : it->second;
}

UserPtr findUser(const Client& c, uint32_t session) {
  auto it = c.Users.find(session);
  return it == c.Users.end() ? nullptr : it->second;
}

Status handleVersion(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::Version>(c, payload);
  if (!m) return Fail(m.error());
  return {};
}

Status handleAuthenticate(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleContextAction(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleVoiceTarget(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleRequestBlob(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }

std::pair<float, float> pingWindowAdd(std::array<float, 12>& w, size_t fill, float rtt) {
  size_t slot;
  if (fill <= w.size()) {
    slot = fill - 1;
  } else {
    for (size_t i = 1; i < w.size(); ++i) w[i - 1] = w[i];
    slot = w.size() - 1;
  }
  w[slot] = rtt;
  const float k = static_cast<float>(slot + 1);
  float sum = 0;
  for (size_t i = 0; i <= slot; ++i) sum += w[i];
  const float avg = sum / k;
  float var = 0;
  for (size_t i = 0; i <= slot; ++i) var += (avg - w[i]) * (avg - w[i]);
  return {avg, var / k};
}

Status handlePing(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::Ping>(c, payload);
  if (!m) return Fail(m.error());
  internal::ClientState& st = internal::state(c);
  // The count reported to the server wraps as it likes; the window has a
  // fill level of its own, so a wrap never reaches the slot index.
  st.tcpPacketsReceived.fetch_add(1);
  // The server's counts of our datagrams.
  if (m->has_good() || m->has_late() || m->has_lost() || m->has_resync()) {
    const internal::CryptCounters before = st.udp.Server();
    const internal::CryptCounters after{m->good(), m->late(), m->lost(), m->resync()};
    st.udp.ServerCounts(after);
    // Our voice carries as much redundancy as the loss the server saw.
    c.SetExpectedVoiceLoss(expectedVoiceLoss(before, after, c.ExpectedVoiceLoss()));
  }
  auto& w = st.tcpPingTimes;
  if (st.tcpPingFill <= w.size()) ++st.tcpPingFill;
  if (!m->has_timestamp()) return {};

  // Ours are nanoseconds since the epoch taken before we sent them: one
  // past the signed range or in the future is not an echo of ours.
  using namespace std::chrono;
  if (m->timestamp() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return {};
  const auto sent = system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds(static_cast<int64_t>(m->timestamp()))));
  const auto now = system_clock::now();
  if (sent > now) return {};
  const float rtt = static_cast<float>(duration<double, std::milli>(now - sent).count());

  const auto [avg, var] = pingWindowAdd(w, st.tcpPingFill, rtt);
  st.tcpPingAvg.store(std::bit_cast<uint32_t>(avg));
  st.tcpPingVar.store(std::bit_cast<uint32_t>(var));
  return {};
}

Status handleReject(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::Reject>(c, payload);
  if (!m) return Fail(m.error());
  if (c.State() != StateConnected) return Fail(errInvalidProtobuf);
  RejectError r;
  if (m->has_type()) {
    r.Type = static_cast<int32_t>(m->type());
  } else if (auto raw = rawVarintField(payload, MumbleProto::Reject::kTypeFieldNumber)) {
    r.Type = static_cast<int32_t>(*raw);  // a number the schema does not name
  }
  r.Reason = m->has_reason() ? m->reason() : std::string();
  // False when the dialer already gave up; the read task goes on either way.
  (void)internal::state(c).connect.Send(std::move(r));
  c.Conn->Close();
  return {};
}

Status handleServerSync(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::ServerSync>(c, payload);
  if (!m) return Fail(m.error());
  // The dialer is released once; a repeated ServerSync changes nothing.
  if (internal::state(c).syncedOnce.load() || c.State() != StateConnected) return Fail(errInvalidProtobuf);
  ConnectEvent e;
  e.Client = c.shared_from_this();
  if (m->has_session()) {
    WriteLock lk(internal::state(c).volatile_);
    auto it = c.Users.find(m->session());
    c.Self = it == c.Users.end() ? nullptr : it->second;
  }
  if (m->has_welcome_text()) e.WelcomeMessage = m->welcome_text();
  if (m->has_max_bandwidth()) e.MaximumBitrate = static_cast<int64_t>(m->max_bandwidth());
  internal::state(c).state_.store(StateSynced);
  internal::state(c).syncedOnce.store(true);
  internal::Access::onConnect(c.Config->Listeners, e);
  internal::state(c).connect.Close();
  return {};
}

namespace {
// Whether putting ch under parent would make ch its own ancestor. The walk
// goes up from the parent whatever ch's own children: a removed channel that
// a user still holds stays above the channels that were under it while it is
// no longer among ch's children. A channel made by this very message is
// nobody's parent yet, so it needs no walk: a server announcing a long chain
// of channels one below the other would otherwise cost a walk of the whole
// chain per channel. A move walks at most kMaxChannelDepth levels (far
// beyond any real server's nesting limit); a deeper chain counts as a loop.
constexpr size_t kMaxChannelDepth = 4096;

bool closesLoop(const Client& c, const Channel& ch, const ChannelPtr& parent, bool created) {
  if (!parent) return false;
  if (parent.get() == &ch) return true;
  if (created) return false;
  const size_t limit = std::min(c.Channels.size(), kMaxChannelDepth);
  size_t steps = 0;
  for (ChannelPtr p = parent->Parent(); p; p = p->Parent()) {
    if (p.get() == &ch || ++steps > limit) return true;
  }
  return false;
}
}  // namespace

Status handleChannelState(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::ChannelState>(c, payload);
  if (!m) return Fail(m.error());
  if (!m->has_channel_id()) return Fail(errIncompleteProtobuf);

  ChannelChangeEvent e;
  e.Client = c.shared_from_this();
  {
    WriteLock lk(internal::state(c).volatile_);
    ChannelPtr ch = findChannel(c, m->channel_id());
    if (!ch) {
      if (c.Channels.size() >= kMaxChannels) {
        c.Dropped.Channels.fetch_add(1);
        return {};
      }
      ch = std::make_shared<Channel>(m->channel_id());
      internal::Access::client(*ch).store(e.Client);
      c.Channels.emplace(ch->ID, ch);
      e.Type |= ChannelChangeCreated;
    }
    e.Channel = ch;
    if (m->has_parent()) {
      ChannelPtr old = ch->Parent();
      ChannelPtr np = findChannel(c, m->parent());
      if (closesLoop(c, *ch, np, e.Type.Has(ChannelChangeCreated))) {
        // The mirror stays a tree: a new channel goes under the root, one
        // we have keeps where it was, and neither is reported as moved.
        np = e.Type.Has(ChannelChangeCreated) && !ch->IsRoot() ? findChannel(c, 0) : old;
      } else if (np != old) {
        e.Type |= ChannelChangeMoved;
      }
      if (old) old->Children.erase(ch->ID);
      ch->ParentRef = np;
      if (np) np->Children[ch->ID] = ch;
    }
    if (m->has_name()) {
      if (m->name() != ch->Name) e.Type |= ChannelChangeName;
      ch->Name = m->name();
    }
    // A channel is never kept as linked to itself (the server relays such a
    // link as an administrator made it): it would be its own neighbour in
    // every walk of the links, and removing it would erase the entry that
    // the removal is stepping through.
    //
    // Links are kept on both sides whichever way they come, also when a list
    // replaces them: a link only one side knew would outlive the channel it
    // names, and removed channels naming each other in a ring would keep
    // each other alive for good.
    if (m->links_size() > 0) {
      Channels links;
      for (uint32_t id : m->links()) {
        if (id == ch->ID) continue;
        if (auto l = findChannel(c, id)) links[id] = l;
      }
      Channels dropped;
      dropped.swap(ch->Links);
      for (auto& [id, l] : dropped) {
        if (!links.contains(id)) l->Links.erase(ch->ID);
      }
      for (auto& [id, l] : links) l->Links[ch->ID] = ch;
      ch->Links = std::move(links);
      e.Type |= ChannelChangeLinks;
    }
    for (uint32_t id : m->links_add()) {
      if (id == ch->ID) continue;
      if (auto l = findChannel(c, id)) {
        e.Type |= ChannelChangeLinks;
        ch->Links[id] = l;
        l->Links[ch->ID] = ch;
      }
    }
    for (uint32_t id : m->links_remove()) {
      if (auto l = findChannel(c, id)) {
        e.Type |= ChannelChangeLinks;
        ch->Links.erase(id);
        l->Links.erase(ch->ID);
      }
    }
    if (m->has_description()) {
      if (m->description() != ch->Description) e.Type |= ChannelChangeDescription;
      ch->Description = m->description();
      ch->DescriptionHash.clear();
    }
    if (m->has_temporary()) ch->Temporary = m->temporary();
    if (m->has_position()) {
      if (m->position() != ch->Position) e.Type |= ChannelChangePosition;
      ch->Position = m->position();
    }
    if (m->has_description_hash()) {
      e.Type |= ChannelChangeDescription;
      ch->DescriptionHash = m->description_hash();
      ch->Description.clear();
    }
    if (m->has_max_users()) {
      e.Type |= ChannelChangeMaxUsers;
      ch->MaxUsers = m->max_users();
    }
  }
  if (c.State() == StateSynced) internal::Access::onChannelChange(c.Config->Listeners, e);
  return {};
}

Status handleChannelRemove(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::ChannelRemove>(c, payload);
  if (!m) return Fail(m.error());
  ChannelChangeEvent e;
  e.Client = c.shared_from_this();
  e.Type = ChannelChangeRemoved;
  {
    WriteLock lk(internal::state(c).volatile_);
    ChannelPtr ch = findChannel(c, m->channel_id());
    if (!ch) return Fail(errInvalidProtobuf);
    internal::Access::client(*ch).store(std::weak_ptr<Client>());
    c.Channels.erase(ch->ID);
    internal::state(c).permissions.erase(ch->ID);
    if (auto p = ch->Parent()) p->Children.erase(ch->ID);
    // Taken out first: erasing from the map being walked must not be
    // possible whatever the links hold. The links are symmetric, so every
    // channel that names it is in its own map and none names it after this.
    // It keeps its map for whoever still holds it: channels that were in the
    // mirror at its removal, while a removed channel is never linked again,
    // so removed channels cannot hold each other in a ring.
    Channels links;
    links.swap(ch->Links);
    for (auto& [id, l] : links) l->Links.erase(ch->ID);
    ch->Links = std::move(links);
    e.Channel = ch;
  }
  if (c.State() == StateSynced) internal::Access::onChannelChange(c.Config->Listeners, e);
  return {};
}

Status handleUserState(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::UserState>(c, payload);
  if (!m) return Fail(m.error());
  if (!m->has_session()) return Fail(errIncompleteProtobuf);

  UserChangeEvent e;
  e.Client = c.shared_from_this();
  {
    WriteLock lk(internal::state(c).volatile_);
    UserPtr u = findUser(c, m->session());
    bool created = false;
    if (!u) {
      if (c.Users.size() >= kMaxUsers) {
        c.Dropped.Users.fetch_add(1);
        return {};
      }
      u = std::make_shared<User>(m->session());
      c.Users.emplace(u->Session, u);
      internal::Access::client(*u).store(e.Client);
      created = true;
      e.Type |= UserChangeConnected;
      ChannelPtr root = findChannel(c, 0);
      if (!root) return Fail(errInvalidProtobuf);
      u->Channel = root;
      e.Type |= UserChangeChannel;
      root->Users[u->Session] = u;
    }
    e.User = u;
    if (m->has_actor()) {
      UserPtr actor = findUser(c, m->actor());
      if (!actor) return Fail(errInvalidProtobuf);
      e.Actor = actor;
    }
    if (m->has_name()) {
      if (m->name() != u->Name) e.Type |= UserChangeName;
      u->Name = m->name();
    }
    if (m->has_user_id()) {
      if (m->user_id() == u->UserID || created) {
        u->UserID = m->user_id();
      } else if (m->user_id() == 0xFFFFFFFFu) {
        e.Type |= UserChangeUnregistered;
        u->UserID = 0;
      } else {
        e.Type |= UserChangeRegistered;
        u->UserID = m->user_id();
      }
    }
    if (m->has_channel_id()) {
      if (u->Channel) u->Channel->Users.erase(u->Session);
      ChannelPtr nc = findChannel(c, m->channel_id());
      if (!nc) return Fail(errInvalidProtobuf);
      if (nc != u->Channel) {
        e.Type |= UserChangeChannel;
        u->Channel = nc;
      }
      u->Channel->Users[u->Session] = u;
    }
    auto audio = [&](bool has, bool value, bool& field) {
      if (!has) return;
      if (value != field) e.Type |= UserChangeAudio;
      field = value;
    };
    audio(m->has_mute(), m->mute(), u->Muted);
    audio(m->has_deaf(), m->deaf(), u->Deafened);
    audio(m->has_suppress(), m->suppress(), u->Suppressed);
    audio(m->has_self_mute(), m->self_mute(), u->SelfMuted);
    audio(m->has_self_deaf(), m->self_deaf(), u->SelfDeafened);
    if (m->has_texture()) {
      e.Type |= UserChangeTexture;
      u->Texture = m->texture();
      u->TextureHash.clear();
    }
    if (m->has_comment()) {
      if (m->comment() != u->Comment) e.Type |= UserChangeComment;
      u->Comment = m->comment();
      u->CommentHash.clear();
    }
    if (m->has_hash()) u->Hash = m->hash();
    if (m->has_comment_hash()) {
      e.Type |= UserChangeComment;
      u->CommentHash = m->comment_hash();
      u->Comment.clear();
    }
    if (m->has_texture_hash()) {
      e.Type |= UserChangeTexture;
      u->TextureHash = m->texture_hash();
      u->Texture.clear();
    }
    if (m->has_priority_speaker()) {
      if (m->priority_speaker() != u->PrioritySpeaker) e.Type |= UserChangePrioritySpeaker;
      u->PrioritySpeaker = m->priority_speaker();
    }
    if (m->has_recording()) {
      if (m->recording() != u->Recording) e.Type |= UserChangeRecording;
      u->Recording = m->recording();
    }
  }
  if (c.State() == StateSynced) internal::Access::onUserChange(c.Config->Listeners, e);
  return {};
}

Status handleUserRemove(Client& c, std::span<const uint8_t> payload) {
  auto m = decodeMessage<MumbleProto::UserRemove>(c, payload);
  if (!m) return Fail(m.error());
  UserChangeEvent e;
  e.Client = c.shared_from_this();
  e.Type = UserChangeDisconnected;
  UserPtr u;
  {
    WriteLock lk(internal::state(c).volatile_);
    u = findUser(c, m->session());
    if (!u) return Fail(errInvalidProtobuf);
    e.User = u;
    if (m->has_actor()) {
      UserPtr actor = findUser(c, m->actor());
      if (!actor) return Fail(errInvalidProtobuf);
      e.Actor = actor;
      e.Type |= UserChangeKicked;
    }
    internal::Access::client(*u).store(std::weak_ptr<Client>());
    if (u->Channel) u->Channel->Users.erase(u->Session);
    c.Users.erase(u->Session);
    if (m->has_reason()) e.String = m->reason();
    const bool ban = m->has_ban() && m->ban();
    if (ban) e.Type |= UserChangeBanned;
    if (u == c.Self)
      internal::state(c).disconnectType.store(ban ? DisconnectBanned.value : DisconnectKicked.value);
  }
  // The user's playback queues end with the user.
  internal::Access::closeUser(c.Config->AudioListeners, u.get());
  if (c.State() == StateSynced) internal::Access::onUserChange(c.Config->Listeners, e);
  return {};
}

}  // namespace quorle

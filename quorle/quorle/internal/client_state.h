#pragma once
// What a Client, User and Channel keep for the library's own use: the
// session's state behind the public face, and the one accessor (Access)
// through which the handlers, the client's own code and the tests reach it
// and the read loop's entry points.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "base/locked.h"
#include "quorle/audio.h"
#include "quorle/audiolisteners.h"
#include "quorle/chan.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/conn.h"
#include "quorle/event.h"
#include "quorle/internal/datagrams.h"
#include "quorle/internal/rpwmutex.h"
#include "quorle/listeners.h"
#include "quorle/permission.h"
#include "quorle/reject.h"
#include "quorle/user.h"

namespace quorle::internal {

// The internal part of a Client, made with it and destroyed after its tasks
// were joined.
struct ClientState {
  // The permission cache; guarded by volatile_.
  std::unordered_map<uint32_t, Permission> permissions;
  // The access list waiting for its names (read task only).
  std::shared_ptr<ACL> tmpACL;
  // The negotiated codec: written by the read task under the writer side of
  // volatile_, read by the voice entry (on the datagram task under the
  // reader side).
  std::shared_ptr<AudioCodec> audioCodec;
  // Held around the voice-packet entry, which the read task (tunnelled
  // frames) and the datagram task (under the reader side of volatile_) both
  // run, so that one speaker's packets reach the queues one at a time.
  std::mutex voiceMu;
  // The datagram transport (socket, crypt state, pings); made with the
  // client, its socket opened by the first CryptSetup.
  Datagrams udp{DefaultDatagramTiming()};
  // The state lock: writer side held by the read task while it changes the
  // mirror, reader side by Client::Do.
  rpwMutex volatile_;
  // The hand-over from the read task to the waiting dialer.
  Chan<RejectError> connect;
  // Closed when the read loop ends; the ping task watches it.
  Latch end;
  std::atomic<int64_t> disconnectType{DisconnectError.value};
  std::atomic<uint32_t> tcpPacketsReceived{0};
  // Read task only.
  std::array<float, 12> tcpPingTimes{};
  // Pings counted into tcpPingTimes, held at 13 once the window is full
  // (read task only).
  size_t tcpPingFill = 0;
  // Float bit patterns: written by the read task, read by anyone.
  std::atomic<uint32_t> tcpPingAvg{0};
  std::atomic<uint32_t> tcpPingVar{0};
  std::atomic<int32_t> state_{StateConnected};
  std::atomic<bool> syncedOnce{false};
  // Raised (under the audio listener list's lock) when the session's voice
  // queues are ended; no queue is made for this client after that.
  mutable std::atomic<bool> voiceEnded{false};
  // The transmission being encoded began in the tunnel, so it ends there.
  // Encoder tasks only: they run one after another (each waits on the end
  // of the one before), so the field has one writer at a time.
  bool transmissionInTunnel = false;
};

// The way into the internals of the public records. A friend of Client,
// User, Channel and the two listener lists; only the library and its tests include this header.
struct Access {
  static ClientState& state(Client& c) { return *c.internal_; }
  static const ClientState& state(const Client& c) { return *c.internal_; }

  // A client over an established stream, without a handshake: used by the
  // dialer and by tests that drive the read loop directly.
  static std::shared_ptr<Client> newClient(std::shared_ptr<quorle::Config> config,
                                           std::unique_ptr<Stream> stream) {
    return Client::newClient(std::move(config), std::move(stream));
  }
  static void startReadTask(Client& c) { c.startReadTask(); }
  static void startPingTask(Client& c) { c.startPingTask(); }
  // Opens the datagram socket and starts its task (read task; once).
  static void startDatagramTask(Client& c) { c.startDatagramTask(); }
  // Runs one frame through the dispatch table (the read loop's body).
  static Status dispatch(Client& c, uint16_t type, std::span<const uint8_t> payload) {
    return c.dispatch(type, payload);
  }
  // Runs the read loop on the calling thread until the stream fails.
  static void readRoutine(Client& c) { c.readRoutine(); }
  static void awaitEndedTransmission(Client& c) { c.awaitEndedTransmission(); }
  // Replaces the outgoing encoder; the read task does so on a codec change.
  static void setAudioEncoder(Client& c, std::shared_ptr<AudioEncoder> e) { c.setAudioEncoder(std::move(e)); }

  // The record's session, an atomic weak reference emptied on removal.
  static ClientLink& client(User& u) { return u.client; }
  static ClientLink& client(Channel& ch) { return ch.client; }
  // Made by the read task on the user's first voice packet; read task only.

  // Event delivery to the listener list (the handlers, on the read task).
  static void onConnect(Listeners& l, const ConnectEvent& e) { l.onConnect(e); }
  static void onDisconnect(Listeners& l, const DisconnectEvent& e) { l.onDisconnect(e); }
  static void onTextMessage(Listeners& l, const TextMessageEvent& e) { l.onTextMessage(e); }
  static void onUserChange(Listeners& l, const UserChangeEvent& e) { l.onUserChange(e); }
  static void onChannelChange(Listeners& l, const ChannelChangeEvent& e) { l.onChannelChange(e); }
  static void onPermissionDenied(Listeners& l, const PermissionDeniedEvent& e) { l.onPermissionDenied(e); }
  static void onUserList(Listeners& l, const UserListEvent& e) { l.onUserList(e); }
  static void onACL(Listeners& l, const ACLEvent& e) { l.onACL(e); }
  static void onBanList(Listeners& l, const BanListEvent& e) { l.onBanList(e); }
  static void onContextActionChange(Listeners& l, const ContextActionChangeEvent& e) {
    l.onContextActionChange(e);
  }
  static void onServerConfig(Listeners& l, const ServerConfigEvent& e) { l.onServerConfig(e); }

  // The audio listener list: a voice packet to every registration, and the
  // end of one user's or one client's queues.
  static void deliver(AudioListeners& l, const std::shared_ptr<const AudioPacket>& p) { l.deliver(p); }
  static void closeUser(AudioListeners& l, const User* u) { l.closeUser(u); }
  static void closeClient(AudioListeners& l, const Client* c) { l.closeClient(c); }
};

inline ClientState& state(Client& c) { return Access::state(c); }
inline const ClientState& state(const Client& c) { return Access::state(c); }

}  // namespace quorle::internal

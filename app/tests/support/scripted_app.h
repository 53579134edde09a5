#pragma once
// The scripted server's side of the program's connection, for the tests
// that play a server's exact messages to the whole program: the state of a
// connection up to ServerSync, and the program's options to dial it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Mumble.pb.h"
#include "app_harness.h"
#include "testing/scripted.h"

namespace tolvantest {

inline MumbleProto::UserState ScriptedUser(uint32_t session, const std::string& name, uint32_t channel) {
  MumbleProto::UserState u;
  u.set_session(session);
  u.set_name(name);
  u.set_channel_id(channel);
  return u;
}

inline MumbleProto::ChannelState ScriptedChannel(uint32_t id, uint32_t parent, const std::string& name) {
  MumbleProto::ChannelState c;
  c.set_channel_id(id);
  c.set_parent(parent);
  c.set_name(name);
  return c;
}

// One connection: accepts it, the client's handshake, the root channel (0,
// "Root"), the channels, the own user ("me", session 1, in the root), the
// other users, and ServerSync for session 1 with the welcome text (none if
// empty).
inline quorle::Status PlayConnection(quorletest::ScriptedServer& s,
                                     const std::vector<MumbleProto::ChannelState>& channels,
                                     const std::vector<MumbleProto::UserState>& users,
                                     const std::string& welcome = "") {
  if (auto a = s.Accept(std::chrono::seconds(20)); !a) return a;
  if (auto h = s.Handshake(); !h) return quorle::Fail(h.error());
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  if (auto r = s.Send(root); !r) return r;
  for (const auto& c : channels) {
    if (auto r = s.Send(c); !r) return r;
  }
  if (auto r = s.Send(ScriptedUser(1, "me", 0)); !r) return r;
  for (const auto& u : users) {
    if (auto r = s.Send(u); !r) return r;
  }
  MumbleProto::ServerSync sync;
  sync.set_session(1);
  sync.set_max_bandwidth(72000);
  if (!welcome.empty()) sync.set_welcome_text(welcome);
  return s.Send(sync);
}

// The program as "me", dialling the scripted server.
inline AppOptions ScriptedAppOptions(const quorletest::ScriptedServer& s) {
  AppOptions o;
  o.address = "127.0.0.1:" + std::to_string(s.Port());
  o.username = "me";
  o.insecure = true;           // the address is numeric; the certificate names localhost
  o.waitForFirstDial = false;  // the test plays the server after Start
  return o;
}

}  // namespace tolvantest

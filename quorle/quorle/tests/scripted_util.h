#pragma once
// Pieces the scripted-server session tests share: a synchronised session, a
// channel state message, and the check that a session still reads and
// handles frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "testing/events.h"
#include "testing/scripted.h"

namespace quorle::sessiontest {

// A session synchronised with its scripted server; null (and the test
// failed) if it could not be set up.
inline std::unique_ptr<quorletest::ScriptedSession> Session(quorletest::ScriptedSessionOptions o = {}) {
  auto s = quorletest::StartScriptedSession(std::move(o));
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

inline MumbleProto::ChannelState ChannelMsg(uint32_t id, std::optional<uint32_t> parent,
                                            const std::string& name = "") {
  MumbleProto::ChannelState m;
  m.set_channel_id(id);
  if (parent) m.set_parent(*parent);
  if (!name.empty()) m.set_name(name);
  return m;
}

// Sends a new channel and waits until the client reports it: proof that the
// session still reads and handles frames.
inline void ExpectStillReading(quorletest::ScriptedSession& s, uint32_t markerId) {
  ASSERT_TRUE(s.server->Send(ChannelMsg(markerId, 0, "marker")));
  EXPECT_TRUE(s.log->WaitFor([&](const quorletest::EventLog& l) {
    for (const auto& e : l.channels()) {
      if (e.event.Channel->ID == markerId) return true;
    }
    return false;
  })) << "the session stopped handling frames";
  EXPECT_TRUE(s.log->Disconnects().empty());
  EXPECT_EQ(s.client->State(), StateSynced);
}

}  // namespace quorle::sessiontest

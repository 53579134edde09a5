#pragma once
// What the read task hands to the loop about a connection: finished values
// (texts, names, decisions), so that the loop never reads the mirror to make
// a text the read task could have made.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorle/fwd.h"
#include "tolvan/session/reconnect.h"

namespace tolvan {

// The connection is up: the input status for the own channel and the lines
// to show ("Connected to ...", the welcome message).
struct ConnectUpdate {
  std::string inputStatus;
  std::vector<std::string> lines;
  // The welcome text for the "connect" notification, which runs once the
  // loop has the connection's stream: a script that talks as soon as it
  // hears of the connection must find it ready.
  std::string welcome;
};
// The connection ended, with the line that says so and how (for when to
// dial again).
struct DisconnectUpdate {
  std::string line;
  SessionEnd end = SessionEnd::Lost;
};
// One output line (a message, a permission denial, a failed reconnection).
struct LineUpdate {
  std::string line;
};
// A user changed: the line to show (empty: none), whether they left, the
// input status that names them ("[@name]"), whether it was the own user
// moving to another channel, and the own channel's input status after it.
struct UserUpdate {
  quorle::UserPtr user;
  bool leaving = false;
  std::string line;
  std::string userStatus;
  bool selfMoved = false;
  std::string channelStatus;
};
// A channel changed (the tree and the input status may show it), and the
// own channel's input status after it.
struct ChannelUpdate {
  std::string channelStatus;
};

// The server's settings: the longest message it takes (none: it did not
// say; 0: no limit).
struct ServerConfigUpdate {
  std::optional<int64_t> messageLength;
};

using SessionUpdate =
    std::variant<ConnectUpdate, DisconnectUpdate, LineUpdate, UserUpdate, ChannelUpdate, ServerConfigUpdate>;

}  // namespace tolvan

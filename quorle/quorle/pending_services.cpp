// PLACEHOLDER until the protocol services land: the services module replaces
// this file with its own implementation and deletes it.
#include "quorle/config.h"
#include "quorle/handlers.h"
#include "quorle/textmessage.h"

namespace quorle {
// Fails without reading the payload or touching the client, as do the handlers below. The read
// loop drops a handler's error, so such a message changes no state and raises no event here.
Status handleBanList(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleTextMessage(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handlePermissionDenied(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleACL(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleQueryUsers(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleContextActionModify(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleUserList(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handlePermissionQuery(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleUserStats(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleServerConfig(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
Status handleSuggestConfig(Client&, std::span<const uint8_t>) { return Fail(errUnimplementedHandler); }
// Unlike a receive handler's error, this Status goes back to the code that asked for the write.
// Nothing is sent, and the failure keeps the message from passing as delivered.
Status TextMessage::writeMessage(Client&) const { return Fail(errUnimplementedHandler); }
// Fails the same way, leaving both the record and the client unchanged.
Status AccessTokens::writeMessage(Client&) const { return Fail(errUnimplementedHandler); }
}  // namespace quorle

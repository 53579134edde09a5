/*
 * Turns a refusal into one line of text by mapping its type number to fixed words and adding the
 * server's reason, if there is one.
 */
#include "quorle/reject.h"

#include <fmt/format.h>

namespace quorle {

std::string RejectError::Error() const {
  std::string text;
  switch (Type) {
    case RejectNone:
      text = "none";
      break;
    case RejectVersion:
      text = "wrong client version";
      break;
    case RejectUserName:
      text = "invalid username";
      break;
    case RejectUserCredentials:
      text = "incorrect user credentials";
      break;
    case RejectServerPassword:
      text = "incorrect server password";
      break;
    case RejectUsernameInUse:
      text = "username in use";
      break;
    case RejectServerFull:
      text = "server full";
      break;
    case RejectNoCertificate:
      text = "no certificate";
      break;
    case RejectAuthenticatorFail:
      text = "authenticator fail";
      break;
    // Type is a plain integer, so numbers outside the enum can arrive; 42 reads "unknown type 42".
    default:
      text = fmt::format("unknown type {}", Type);
      break;
  }
  // An empty reason adds no colon. Type 2 with reason "too long" reads "invalid username: too
  // long".
  if (!Reason.empty()) {
    text += ": ";
    text += Reason;
  }
  return text;
}

}  // namespace quorle

/*
 * Carries a refused session as a type number with a reason text.
 */
#pragma once
#include <cstdint>
#include <string>

namespace quorle {

enum RejectType : int32_t {
  RejectNone = 0,
  RejectVersion = 1,
  RejectUserName = 2,
  RejectUserCredentials = 3,
  RejectServerPassword = 4,
  RejectUsernameInUse = 5,
  RejectServerFull = 6,
  RejectNoCertificate = 7,
  RejectAuthenticatorFail = 8,
};

// The server refused the session.
class RejectError {
 public:
  // An integer and not a RejectType, so Error() can still print an unlisted number.
  int32_t Type = RejectNone;
  std::string Reason;

  std::string Error() const;
};

}  // namespace quorle

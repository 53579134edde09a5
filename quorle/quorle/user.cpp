/*
 * Looks a user up by exact name, scanning the session-keyed map linearly.
 */
#include "quorle/user.h"

namespace quorle {

UserPtr Users::Find(const std::string& name) const {
  for (const auto& [session, user] : *this) {
    if (user->Name == name) return user;
  }
  return nullptr;
}

}  // namespace quorle

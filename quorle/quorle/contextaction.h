#pragma once
// Actions the server offers in a server, channel or user context. The
// client keeps them in Client::ContextActions by name.

#include <memory>
#include <string>

#include "quorle/bits.h"
#include "quorle/fwd.h"

namespace quorle {

struct ContextActionTypeTag {};
using ContextActionType = BitSet<ContextActionTypeTag>;
inline constexpr ContextActionType ContextActionServer{1};
inline constexpr ContextActionType ContextActionChannel{2};
inline constexpr ContextActionType ContextActionUser{4};

class ContextAction {
 public:
  ContextActionType Type;
  // The identifier the trigger sends back.
  std::string Name;
  // The text to show.
  std::string Label;

  // Each sends the action to the server (a failed send is not reported, nor
  // is anything sent once the client is gone). Type does not restrict them.
  void Trigger() const;
  void TriggerUser(const User& user) const;
  void TriggerChannel(const Channel& channel) const;

  // Not owning: the client's table holds the action.
  std::weak_ptr<Client> client;
};

}  // namespace quorle

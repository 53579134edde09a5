// Where a received message or user change goes, decided from names alone.
#include "tolvan/session/routing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace tolvan {
namespace {

TEST(Routing, MessagesGoToTheChannelOnlyWhenOneOfTheirChannelsIsTheOwnByName) {
  struct Case {
    std::vector<std::string_view> channels;
    std::optional<std::string_view> own;
    bool haveSelf;
    MessageRouting want;
  };
  const Case cases[] = {
      {{"Root"}, "Root", true, {MessageRoute::Channel, "msg"}},
      {{"Lobby", "Root"}, "Root", true, {MessageRoute::Channel, "msg"}},
      // Without the own user a channel message is still the channel's.
      {{"Root"}, "Root", false, {MessageRoute::Channel, "msg"}},
      // By name: another channel of the same name counts as the own one.
      {{"Lobby"}, "Lobby", true, {MessageRoute::Channel, "msg"}},
      // To other channels, or to users only: private.
      {{"Lobby"}, "Root", true, {MessageRoute::Private, "pm"}},
      {{}, "Root", true, {MessageRoute::Private, "pm"}},
      // Names differ in case: not the own channel.
      {{"root"}, "Root", true, {MessageRoute::Private, "pm"}},
      // No own channel yet (before the own user is placed).
      {{"Root"}, std::nullopt, true, {MessageRoute::Private, "pm"}},
      // A private message needs the own user to name the receiver; it is
      // notified all the same.
      {{}, "Root", false, {MessageRoute::Dropped, "pm"}},
      {{"Root"}, std::nullopt, false, {MessageRoute::Dropped, "pm"}},
      // An empty name is a name.
      {{""}, "", true, {MessageRoute::Channel, "msg"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteMessage(c.channels, c.own, c.haveSelf), c.want)
        << "own " << c.own.value_or("(none)") << ", " << c.channels.size() << " channels, self "
        << c.haveSelf;
  }
}

TEST(Routing, UserChangesAreNamedByTheirFirstKindAndShownInTheOwnChannelOnly) {
  struct Kind {
    quorle::UserChangeType type;
    UserChangeKind want;
  };
  const Kind kinds[] = {
      {quorle::UserChangeConnected, UserChangeKind::Join},
      {quorle::UserChangeDisconnected, UserChangeKind::Leave},
      // A kick is a leave too, and leaving wins over a join in the same change.
      {quorle::UserChangeDisconnected | quorle::UserChangeKicked, UserChangeKind::Leave},
      {quorle::UserChangeConnected | quorle::UserChangeDisconnected, UserChangeKind::Leave},
      {quorle::UserChangeChannel, UserChangeKind::Other},
      {quorle::UserChangeType{}, UserChangeKind::Other},
  };
  for (const auto& k : kinds) EXPECT_EQ(ClassifyUserChange(k.type), k.want) << k.type.value;

  struct Shown {
    std::optional<std::string_view> userChannel, own;
    bool want;
  };
  const Shown shown[] = {
      {"Root", "Root", true},
      {"Lobby", "Root", false},
      {std::nullopt, "Root", false},
      {"Root", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"", "", true},
  };
  for (const auto& s : shown)
    EXPECT_EQ(ShowUserChange(s.userChannel, s.own), s.want)
        << s.userChannel.value_or("(none)") << " / " << s.own.value_or("(none)");
}

}  // namespace
}  // namespace tolvan

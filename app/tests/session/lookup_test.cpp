// Which channel "join PATH" and which user "pm NAME" mean, over a mirror
// with the awkward cases: names shared by siblings, a channel named like
// the root, names with blanks and slashes, a hostile name in the refusal.

#include "tolvan/session/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan {
namespace {

TEST(FindChannelByPath, WalksNamesFromTheRoot) {
  const std::vector<NamedEntry> channels =
      {
          {"Root", 0, std::nullopt},
          {"Lobby", 1, 0},
          {"Games", 2, 1},
          {"Games", 3, 0},
          {"Twice", 4, 0},
          {"Twice", 5, 0},
          {"A/B", 6, 0},
          {"Music and Talk", 7, 0},
          {"Root", 8, 7},  // a channel named like the root, below another
      };
  struct Case {
    std::vector<std::string> path;
    std::expected<uint32_t, std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{"Root"}, 0},
      {{"Lobby"}, 1},
      {{"Root", "Lobby"}, 1},
      {{"Lobby", "Games"}, 2},
      {{"Games"}, 3},
      {{"A/B"}, 6},
      {{"Music and Talk", "Root"}, 8},
      {{"lobby"}, std::unexpected("join: no channel lobby")},
      {{"Lobby", "Nowhere"}, std::unexpected("join: no channel Lobby/Nowhere")},
      {{"Twice"}, std::unexpected("join: more than one channel is Twice")},
      {{"\x1b[2J"}, std::unexpected("join: no channel \xe2\x90\x9b[2J")},
  };
  for (const auto& c : cases) EXPECT_EQ(FindChannelByPath(channels, c.path), c.want) << c.path.size();
  EXPECT_EQ(FindChannelByPath({}, {"Lobby"}),
            std::unexpected(std::string("join: the server has no channels yet")));
}

TEST(FindUserByName, MatchesTheNameExactly) {
  const std::vector<NamedEntry> users = {
      {"bob", 3, {}}, {"Jane Doe", 4, {}}, {"twin", 5, {}}, {"twin", 6, {}}, {"", 7, {}}};
  struct Case {
    std::string name;
    std::expected<uint32_t, std::string> want;
  };
  const std::vector<Case> cases = {
      {"bob", 3},
      {"Jane Doe", 4},
      {"Bob", std::unexpected("pm: no user called Bob")},
      {"Jane", std::unexpected("pm: no user called Jane")},
      {"twin", std::unexpected("pm: more than one user is called twin")},
      {"\x07", std::unexpected("pm: no user called \xe2\x90\x87")},
  };
  for (const auto& c : cases) EXPECT_EQ(FindUserByName(users, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tolvan

// The tree's marks after a user's name: each state its own character, in a
// fixed order, and nothing at all for a user with none.

#include "tolvan/text/marks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvan {
namespace {

TEST(UserMarks, EachStateHasItsCharacterInAFixedOrder) {
  struct Case {
    UserMarks m;
    std::string want;
  };
  const auto with = [](auto field) {
    UserMarks m;
    m.*field = true;
    return m;
  };
  const std::vector<Case> cases = {
      {UserMarks{}, "bob"},
      {with(&UserMarks::talking), "bob [*]"},
      {with(&UserMarks::muted), "bob [M]"},
      {with(&UserMarks::selfMuted), "bob [m]"},
      {with(&UserMarks::deafened), "bob [D]"},
      {with(&UserMarks::selfDeafened), "bob [d]"},
      {with(&UserMarks::suppressed), "bob [s]"},
      {with(&UserMarks::prioritySpeaker), "bob [P]"},
      {with(&UserMarks::recording), "bob [R]"},
      // Self-deafened is self-muted too, as the server keeps it.
      {UserMarks{.selfMuted = true, .selfDeafened = true}, "bob [md]"},
      {UserMarks{.talking = true, .prioritySpeaker = true, .recording = true}, "bob [*PR]"},
      {UserMarks{true, true, true, true, true, true, true, true}, "bob [*MmDdsPR]"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithMarks("bob", c.m), c.want);
  EXPECT_EQ(MarksText(UserMarks{}), "");
}

}  // namespace
}  // namespace tolvan

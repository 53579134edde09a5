// Completion of names on the input line: which names, which word, cycling.
#include "tolvan/text/complete.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvan::Complete;
using tolvan::Completion;
using tolvan::CompletionNames;

TEST(CompletionNames, DependOnTheCommandBeforeTheWord) {
  const std::vector<std::string> users = {"bob", "Alice", "alfred", "", "bob"};
  const std::vector<std::string> channels = {"Lobby", "alpha", "Alice"};
  const struct {
    const char* line;
    size_t start;
    std::vector<std::string> want;
  } cases[] = {
      // plain text: users, then the channels not already named
      {"hi al", 3, {"alfred", "Alice", "bob", "alpha", "Lobby"}},
      {"/msg al", 5, {"alfred", "Alice", "bob"}},
      {"/join al", 6, {"Alice", "alpha", "Lobby"}},
      // the text of a message is not the command's argument
      {"/msg bob al", 9, {"alfred", "Alice", "bob", "alpha", "Lobby"}},
      {"/message al", 9, {"alfred", "Alice", "bob", "alpha", "Lobby"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CompletionNames(c.line, c.start, users, channels), c.want) << c.line;
}

struct Press {
  std::string text;  // the line after the press; empty: no completion
  size_t pos;
};

TEST(Complete, CyclesThroughTheMatchesOfTheWordBeforeTheCursor) {
  const std::vector<std::string> names = {"alfred", "Alice", "bob", "Bo Diddley", "\xe4\xb8\xad\xe6\x96\x87"};
  const struct {
    const char* line;
    size_t pos;
    std::vector<Press> presses;  // each press after the one before
  } cases[] = {
      // one match: it and a space replace the word, the cursor after them
      {"b", 1, {{"bob ", 4}, {"Bo Diddley ", 11}, {"bob ", 4}}},
      // case does not matter to match; the name keeps its own
      {"hello AL", 8, {{"hello alfred ", 13}, {"hello Alice ", 12}, {"hello alfred ", 13}}},
      // in the middle of the line: the rest stays after the name
      {"al and more", 2, {{"alfred  and more", 7}, {"Alice  and more", 6}}},
      // only the part of the word before the cursor counts
      {"bob", 2, {{"bob b", 4}, {"Bo Diddley b", 11}}},
      // non-ASCII names by their bytes
      {"\xe4\xb8\xad", 3, {{"\xe4\xb8\xad\xe6\x96\x87 ", 7}}},
      // after a space, every name in turn
      {"x ", 2, {{"x alfred ", 9}, {"x Alice ", 8}}},
      // nothing matches: nothing changes
      {"zed", 3, {{"", 0}}},
  };
  for (const auto& c : cases) {
    std::optional<Completion> state;
    std::string line = c.line;
    size_t pos = c.pos;
    for (size_t i = 0; i < c.presses.size(); ++i) {
      const Press& want = c.presses[i];
      state = Complete(line, pos, names, state);
      if (want.text.empty()) {
        EXPECT_EQ(state, std::nullopt) << c.line;
        break;
      }
      ASSERT_TRUE(state) << c.line << " press " << i;
      EXPECT_EQ(state->text, want.text) << c.line << " press " << i;
      EXPECT_EQ(state->pos, want.pos) << c.line << " press " << i;
      line = state->text;
      pos = state->pos;
    }
  }
}

TEST(Complete, AnEditBetweenPressesStartsAfresh) {
  const std::vector<std::string> names = {"alfred", "Alice", "anna"};
  auto first = Complete("a", 1, names, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "alfred ");
  // The user typed "x" after the completion: the word is now "x"...
  EXPECT_EQ(Complete("alfred x", 8, names, first), std::nullopt);
  // ...and with the cursor moved, the word before it is completed anew.
  auto moved = Complete("alfred ", 3, names, first);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->text, "alfred red ");
  EXPECT_EQ(moved->matches, std::vector<std::string>{"alfred"});
  // A cursor past the end is not on the line.
  EXPECT_EQ(Complete("a", 2, names, std::nullopt), std::nullopt);
}

}  // namespace

#pragma once
// Completion of user and channel names on the input line: a pure step from
// the line, its cursor and the names known to the next line and cursor, and
// the state that lets the next press cycle on to the next match.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvan {

// What one completion left behind. A press with exactly this line and
// cursor again moves on to the next match (cycling); anything else typed in
// between starts afresh.
struct Completion {
  std::string text;  // the line after this completion
  size_t pos = 0;    // the cursor after it (a byte offset)
  size_t start = 0;  // where the completed word begins
  std::vector<std::string> matches;
  size_t index = 0;  // the match shown now

  bool operator==(const Completion&) const = default;
};

// The names a word at `start` of the line may complete to: after "/msg " the
// users, after "/join " the channels, anywhere else the users and then the
// channels. Each group in case-insensitive order, every name once.
std::vector<std::string> CompletionNames(std::string_view line, size_t start, std::vector<std::string> users,
                                         std::vector<std::string> channels);

// Where the word before the cursor begins: after the last space before it.
size_t WordStart(std::string_view line, size_t pos);

// Completes the word before the cursor. The word matches a name that starts
// with it, ignoring the case of ASCII letters; the name and one space
// replace it, and the cursor goes after that space. With `previous` from
// the last press and the line and cursor it left, the next of its matches
// replaces the one shown (after the last, the first again). Nothing when no
// name matches or the cursor is not on the line.
std::optional<Completion> Complete(std::string_view line, size_t pos, const std::vector<std::string>& names,
                                   const std::optional<Completion>& previous);

}  // namespace tolvan

/*
 * Turns one press of the completion key into a new line and cursor, keeping no state of its own:
 * the Completion it returns is what the caller hands back as `previous` on the next press.
 * WordStart finds the word, CompletionNames collects and orders the candidates for that position,
 * and Complete filters them and splices one in.
 */
#include "tolvan/text/complete.h"

#include <algorithm>

namespace tolvan {

namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFolded(std::string_view name, std::string_view word) {
  if (word.size() > name.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lowerAscii(name[i]) != lowerAscii(word[i])) return false;
  return true;
}

// Folded order first, exact bytes as the tie-break. Without it "Bob" and "bob" would be equivalent
// and could mix, and std::unique in sortUnique drops only equal strings that are side by side.
bool lessFolded(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerAscii(x) < lowerAscii(y); }) ||
         (!std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                        [](char x, char y) { return lowerAscii(x) < lowerAscii(y); }) &&
          a < b);
}

void sortUnique(std::vector<std::string>& names) {
  // An empty name would match an empty word and insert nothing but a space.
  std::erase(names, std::string());
  std::sort(names.begin(), names.end(), lessFolded);
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

// The first argument of a command: the line starts with the command and a
// space, and the word begins right after them.
bool firstArgumentOf(std::string_view line, size_t start, std::string_view command) {
  // In "/msg bob hel" the last word starts at 9, not 5, so it is message text and may complete to
  // users and channels alike.
  return line.starts_with(command) && start == command.size();
}

}  // namespace

std::vector<std::string> CompletionNames(std::string_view line, size_t start, std::vector<std::string> users,
                                         std::vector<std::string> channels) {
  sortUnique(users);
  sortUnique(channels);
  if (firstArgumentOf(line, start, "/msg ")) return users;
  if (firstArgumentOf(line, start, "/join ")) return channels;
  std::vector<std::string> all = std::move(users);
  for (auto& c : channels)
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(std::move(c));
  return all;
}

size_t WordStart(std::string_view line, size_t pos) {
  pos = std::min(pos, line.size());
  const size_t space = line.substr(0, pos).rfind(' ');
  return space == std::string_view::npos ? 0 : space + 1;
}

std::optional<Completion> Complete(std::string_view line, size_t pos, const std::vector<std::string>& names,
                                   const std::optional<Completion>& previous) {
  if (pos > line.size()) return std::nullopt;
  Completion next;
  std::string_view rest;
  if (previous && previous->text == line && previous->pos == pos && !previous->matches.empty()) {
    next.start = previous->start;
    // The old matches are kept and `names` is not read, so a user joining or leaving between
    // presses cannot shift the cycle.
    next.matches = previous->matches;
    next.index = (previous->index + 1) % next.matches.size();
    rest = line.substr(pos);
  } else {
    next.start = WordStart(line, pos);
    const std::string_view word = line.substr(next.start, pos - next.start);
    for (const auto& n : names)
      if (startsWithFolded(n, word)) next.matches.push_back(n);
    if (next.matches.empty()) return std::nullopt;
    rest = line.substr(pos);
  }
  // What lay between the word's start and the cursor is dropped, on a repeat press the former
  // match with its space. "hi bo" with the cursor at 5 and the match "Bob" gives "hi Bob " and
  // cursor 7.
  next.text = std::string(line.substr(0, next.start));
  next.text += next.matches[next.index];
  next.text += ' ';
  next.pos = next.text.size();
  next.text += rest;
  return next;
}

}  // namespace tolvan

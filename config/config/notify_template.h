#pragma once
// The notification command, scanned once when the file is read: its text cut
// into what is written as it stands and the placeholders "%event", "%who"
// and "%what", each knowing where in the shell's quoting it stands
// (unquoted, inside apostrophes, inside double quotes, after a backslash).
// Filling it quotes each value for that place, so the value is always one
// literal word or a literal part of one, whatever it holds.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// The value as one word for a POSIX shell: unchanged when it is made only of
// characters no shell treats specially, otherwise in apostrophes (what
// Python's shlex.quote gives).
std::string ShellQuote(std::string_view value);

class NotifyTemplate {
 public:
  // A text the scanner cannot follow is refused with what is wrong: a quote
  // left open, or a placeholder where no quoting can hold its value (inside
  // $(...), `...`, ${...}, $'...' or a here-document, or right after a $).
  // A placeholder in a comment is left as written.
  static std::expected<NotifyTemplate, std::string> Scan(std::string_view command);

  // The command line: each placeholder replaced by its value quoted for
  // where it stands. NUL bytes are taken out of the values (a command line
  // cannot carry them). The values are never scanned for placeholders.
  std::string Fill(std::string_view event, std::string_view who, std::string_view what) const;

  bool Empty() const { return pieces_.empty(); }

 private:
  enum class Slot : uint8_t { None, Event, Who, What };
  enum class Quoting : uint8_t { Unquoted, Single, Double };
  struct Piece {
    std::string text;  // Slot::None: written as it stands
    Slot slot = Slot::None;
    Quoting quoting = Quoting::Unquoted;
    // The text before ends in a backslash that would take the value's
    // first character.
    bool afterBackslash = false;
    // The text before would run into an unquoted value: a parameter name
    // ($HOME%what) or a tilde prefix (~%who).
    bool joined = false;
  };
  std::vector<Piece> pieces_;
};

}  // namespace config

#include "config/notify_template.h"

#include <algorithm>
#include <array>

namespace config {
namespace {

bool safeInShell(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }
// One-character parameters: $1, $?, $$ ...
bool specialParam(char c) {
  return (c >= '0' && c <= '9') || std::string_view("@*#?-$!").find(c) != std::string_view::npos;
}
// What ends a word outside quotes.
bool wordBreak(char c) { return std::string_view(" \t\n;&|()<>").find(c) != std::string_view::npos; }

// Words the shell reads as its own syntax where a command starts: a value
// that is one of them is quoted like any other, so it stays a plain word.
bool reservedWord(std::string_view v) {
  constexpr std::array kWords = {"if",   "then", "else",   "elif",   "fi",      "do",
                                 "done", "case", "esac",   "while",  "until",   "for",
                                 "in",   "time", "select", "coproc", "function"};
  return std::find(kWords.begin(), kWords.end(), v) != kWords.end();
}

constexpr std::array<std::string_view, 3> kPlaceholders = {"%event", "%who", "%what"};

std::string withoutNul(std::string_view v) {
  std::string s(v);
  std::erase(s, '\0');
  return s;
}

// Inside apostrophes nothing is special but the apostrophe, which closes
// them: it becomes close, an escaped apostrophe, reopen.
std::string singleQuoted(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Inside double quotes a backslash takes away the meaning of $, `, " and
// itself, the only characters special there.
std::string doubleQuoted(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string ShellQuote(std::string_view value) {
  if (value.empty()) return "''";
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return safeInShell(static_cast<unsigned char>(c)); }))
    return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::expected<NotifyTemplate, std::string> NotifyTemplate::Scan(std::string_view s) {
  NotifyTemplate t;
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) t.pieces_.push_back(Piece{std::move(literal)});
    literal.clear();
  };

  Quoting q = Quoting::Unquoted;
  bool backslash = false;  // the last character was a backslash that quotes the next
  bool wordStart = true;
  bool comment = false;
  bool bareDollar = false;  // the last character was a $ that takes what follows
  bool joined = false;      // the last characters were a parameter name or a tilde prefix
  bool tilde = false;       // inside a tilde prefix (from ~ at a word's start to the next /)
  // The first construct the scanner does not follow; a placeholder after it
  // is refused.
  std::string_view opaque;

  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (comment) {
      literal += c;
      ++i;
      if (c == '\n') {
        comment = false;
        wordStart = true;
      }
      continue;
    }
    const auto ph = std::find_if(kPlaceholders.begin(), kPlaceholders.end(),
                                 [&](std::string_view p) { return s.substr(i).starts_with(p); });
    if (ph != kPlaceholders.end()) {
      const std::string_view name = *ph;
      if (!opaque.empty())
        return std::unexpected(std::string(name) + " stands inside " + std::string(opaque) +
                               ", where its value cannot be quoted safely");
      if (bareDollar && q != Quoting::Single)
        return std::unexpected(std::string(name) +
                               " stands right after a $, where its value cannot be quoted safely");
      flush();
      Piece p;
      p.slot = static_cast<Slot>(1 + (ph - kPlaceholders.begin()));
      p.quoting = q;
      p.afterBackslash = backslash;
      p.joined = joined || tilde;
      t.pieces_.push_back(std::move(p));
      i += name.size();
      backslash = bareDollar = joined = false;
      wordStart = false;
      continue;
    }

    literal += c;
    ++i;
    joined = bareDollar = false;
    if (q == Quoting::Single) {
      if (c == '\'') q = Quoting::Unquoted;
      continue;
    }
    if (backslash) {
      backslash = false;
      wordStart = false;
      continue;
    }
    if (c == '\\') {
      backslash = true;
      continue;
    }
    if (c == '`') {
      if (opaque.empty()) opaque = "`...`";
      wordStart = false;
      continue;
    }
    if (c == '$') {
      const char next = i < s.size() ? s[i] : '\0';
      if (next == '(' || next == '{' || (next == '\'' && q == Quoting::Unquoted)) {
        if (opaque.empty()) opaque = next == '(' ? "$(...)" : next == '{' ? "${...}" : "$'...'";
      } else if (nameStart(next)) {
        while (i < s.size() && nameChar(s[i])) literal += s[i++];
        joined = true;
      } else if (specialParam(next)) {
        literal += s[i++];
      } else {
        bareDollar = true;
      }
      wordStart = false;
      continue;
    }
    if (q == Quoting::Double) {
      if (c == '"') q = Quoting::Unquoted;
      continue;
    }
    // Outside quotes.
    if (c == '\'') {
      q = Quoting::Single;
      tilde = false;
    } else if (c == '"') {
      q = Quoting::Double;
      tilde = false;
    } else if (c == '#' && wordStart) {
      comment = true;
    } else if (c == '<' && i < s.size() && s[i] == '<') {
      if (opaque.empty()) opaque = "a here-document";
    } else if (c == '~' && wordStart) {
      tilde = true;
    } else if (c == '/') {
      tilde = false;
    }
    if (wordBreak(c)) {
      wordStart = true;
      tilde = false;
    } else {
      wordStart = false;
    }
  }
  if (q == Quoting::Single) return std::unexpected(std::string("an apostrophe is not closed"));
  if (q == Quoting::Double) return std::unexpected(std::string("a double quote is not closed"));
  flush();
  return t;
}

std::string NotifyTemplate::Fill(std::string_view event, std::string_view who, std::string_view what) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (p.slot == Slot::None) {
      out += p.text;
      continue;
    }
    const std::string v = withoutNul(p.slot == Slot::Event ? event : p.slot == Slot::Who ? who : what);
    // A backslash before would take the value's first character; a line
    // feed after it is a line continuation, which the shell removes along
    // with the backslash, so the value then stands on its own.
    if (p.afterBackslash) out += '\n';
    switch (p.quoting) {
      case Quoting::Single:
        out += singleQuoted(v);
        break;
      case Quoting::Double:
        // Closing and reopening the quotes ends a parameter name before
        // the value ("$HOME""value").
        if (p.joined) out += "\"\"";
        out += doubleQuoted(v);
        break;
      case Quoting::Unquoted: {
        std::string word = ShellQuote(v);
        // An unquoted value stays a plain word: not the end of a parameter
        // name or a tilde prefix, not an assignment, not a reserved word.
        if (word == v && (p.joined || v.find('=') != std::string::npos || reservedWord(v)))
          word = "'" + v + "'";
        out += word;
        break;
      }
    }
  }
  return out;
}

}  // namespace config

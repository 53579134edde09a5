/*
 * Gathers each session's stereo frames into a mono buffer, hands out ended buffers one at a time,
 * and builds the companion's chat lines. Add and Finished share open_: Add creates or extends a
 * session's entry, and Finished erases the one it returns, so that session's next frame starts a
 * new take.
 */
#include "companion/takes.h"

#include <fmt/format.h>

#include <string>

namespace companion {

void Takes::Add(uint32_t session, std::span<const int16_t> stereo, Clock::time_point now) {
  auto& g = open_[session];
  g.last = now;
  const size_t frames = stereo.size() / 2;
  // The min keeps this unsigned subtraction from wrapping. A full buffer gives room 0: its further
  // samples are dropped, though last still moves on.
  const size_t room = kMaxSamples - std::min(kMaxSamples, g.mono.size());
  for (size_t i = 0; i < frames && i < room; ++i) {
    g.mono.push_back(static_cast<int16_t>((int32_t{stereo[2 * i]} + int32_t{stereo[2 * i + 1]}) / 2));
  }
}

std::optional<Take> Takes::Finished(Clock::time_point now) {
  auto done = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    const bool ended = now - it->second.last >= kPause || it->second.mono.size() >= kMaxSamples;
    // With equal last times the lower session wins, because the map is walked in key order and the
    // comparison is strict.
    if (ended && (done == open_.end() || it->second.last < done->second.last)) done = it;
  }
  if (done == open_.end()) return std::nullopt;
  Take t{done->first, std::move(done->second.mono)};
  open_.erase(done);
  return t;
}

std::string Greeting(const std::string& ownName) {
  return fmt::format(
      "Hello, I am {}. Talk to me (push to talk) and I play back what you said once you stop; "
      "write to me and I answer.",
      ownName);
}

namespace {
// The text of an HTML line without its tags and with the few entities a
// client writes; enough for quoting it back.
std::string plainText(const std::string& html) {
  std::string out;
  bool inTag = false;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (inTag) {
      inTag = c != '>';
      continue;
    }
    if (c == '<') {
      inTag = true;
      continue;
    }
    if (c == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
      bool matched = false;
      for (const auto& [name, ch] : kEntities) {
        if (std::string_view(html).substr(i).starts_with(name)) {
          out += ch;
          // One less than the entity's length, as the loop's ++i adds the rest. The decoded
          // character is not scanned again, so a decoded < opens no tag.
          i += name.size() - 1;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    // Controls become spaces: the answer is one plain line.
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  }
  return out;
}

std::string escapeHTML(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Cuts at most max bytes without splitting a UTF-8 sequence.
std::string cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out; while it is a continuation byte, the cut moves back. The
  // three dots come on top of max.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n) + "...";
}
}  // namespace

std::string Answer(const std::string& senderName, const std::string& html) {
  constexpr size_t kMaxQuote = 200;
  const std::string text = plainText(html);
  if (text.find_first_not_of(' ') == std::string::npos) return {};
  // Escaping comes after cutting, so a cut cannot split an entity, and it covers the sender's name
  // too.
  return escapeHTML(fmt::format("{}, you wrote: \"{}\". I hear you; talk to me to hear yourself.",
                                cut(senderName, 64), cut(text, kMaxQuote)));
}

}  // namespace companion

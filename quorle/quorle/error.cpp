/*
 * Builds the errors that carry a rejection or a certificate, and turns an error into text, raw or
 * printable. Printable passes Message through SafeText, which reads one code point at a time with
 * decodeUTF8 and writes its substitute characters with putUTF8. Carried records sit behind shared
 * pointers to const, so copies of an Error share them.
 */
#include "quorle/error.h"

#include <optional>
#include <utility>

#include "quorle/reject.h"
#include "quorle/tls.h"

namespace quorle {

Error::Error(const RejectError& r) : reject_(std::make_shared<const RejectError>(r)) {}

Error::Error(std::string text, const CertificateError& c)
    : text_(std::make_shared<const std::string>(std::move(text))),
      cert_(std::make_shared<const CertificateError>(c)) {}

std::string Error::Printable() const { return SafeText(Message()); }

namespace {
// Expects a valid code point and checks nothing. 0xFFFD takes the three-byte branch and gives EF
// BF BD.
void putUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point at text[i] and its length, or nullopt for a byte that
// starts no well-formed sequence (overlong forms and surrogates included).
std::optional<std::pair<uint32_t, size_t>> decodeUTF8(std::string_view text, size_t i) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0x80) return std::pair<uint32_t, size_t>{b0, 1};
  size_t n;
  uint32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The caller keeps i below the size, so the subtraction cannot wrap.
  if (text.size() - i < n) return std::nullopt;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below its min of 0x80, so it is overlong; F4 90 80 80 gives 0x110000, past
  // the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair<uint32_t, size_t>{cp, n};
}
}  // namespace

std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = decodeUTF8(text, i);
    if (!d) {
      putUTF8(out, 0xFFFD);
      // Skips one byte, not the length the lead byte claimed, so E2 41 gives U+FFFD and then A.
      ++i;
      continue;
    }
    const auto [cp, n] = *d;
    if (cp < 0x20) {
      // Newline and tab are no exception: 0x0A becomes U+240A.
      putUTF8(out, 0x2400 + cp);
    } else if (cp == 0x7F) {
      putUTF8(out, 0x2421);
    } else if (cp >= 0x80 && cp < 0xA0) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\x";
      // 0x9B gives the digits 9 and B.
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 0xF]);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string Error::Message() const {
  // A certificate error has only text_ set among these three, so it reports that text.
  if (sentinel_ != nullptr) return std::string(sentinel_->text);
  if (reject_) return reject_->Error();
  if (text_) return *text_;
  return {};
}

}  // namespace quorle

/*
 * Turns an error into text: Message takes it from the sentinel, rejection or stored string, and
 * Printable passes that through SafeText, which rewrites it one code point at a time.
 */
#include "quorle/error.h"

#include <optional>
#include <utility>

#include "base/utf8.h"
#include "quorle/reject.h"
#include "quorle/tls.h"

namespace quorle {

// Defined here because error.h only forward-declares RejectError, and make_shared needs the
// complete type.
Error::Error(const RejectError& r) : reject_(std::make_shared<const RejectError>(r)) {}

Error::Error(std::string text, const CertificateError& c)
    : text_(std::make_shared<const std::string>(std::move(text))),
      cert_(std::make_shared<const CertificateError>(c)) {}
std::string Error::Printable() const { return SafeText(Message()); }

std::string SafeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto d = base::utf8::Decode(text, i);
    if (!d) {
      base::utf8::Append(out, base::utf8::kReplacement);
      // Skips a single byte, so a valid character right after a bad byte is still decoded.
      ++i;
      continue;
    }
    const char32_t cp = d->cp;
    const size_t n = d->size;
    if (cp < 0x20) {
      // Newline and tab are replaced too: 0x0A becomes U+240A.
      base::utf8::Append(out, 0x2400 + cp);
    } else if (cp == 0x7F) {
      base::utf8::Append(out, 0x2421);
    } else if (cp >= 0x80 && cp < 0xA0) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\x";
      // Below 0xA0 two digits suffice: 0x9B gives 9, then B.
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
  if (sentinel_ != nullptr) return std::string(sentinel_->text);
  if (reject_) return reject_->Error();
  if (text_) return *text_;
  // Reached when no source is set, as in a moved-from text error.
  return {};
}

}  // namespace quorle

#pragma once
// Typed text to the message HTML that is sent, and the server's length
// limit. Peers render a message as HTML, so what the user typed must be
// written as HTML text to arrive as typed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan {

// The HTML that renders as `typed`: "&", "<" and ">" as entities, a line
// feed as a line break, and spaces that HTML would fold away (one at either
// end, and each after another) as no-break spaces. Quotes need no escaping
// outside tags and are sent as they are.
std::string PlainToHtml(std::string_view typed);

// The length of a message as the server measures it: UTF-16 code units (a
// byte that does not begin valid UTF-8 counts as one).
size_t MessageLength(std::string_view html);

// Why a message of this HTML must not be sent under the server's announced
// limit (none, or 0, means no limit), or nothing when it may be.
std::optional<std::string> LengthRefusal(std::string_view html, std::optional<int64_t> limit);

}  // namespace tolvan

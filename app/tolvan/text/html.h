#pragma once
// Message HTML to the plain text the user reads.

#include <string>
#include <string_view>

namespace tolvan {

// Drops tags (keeping paragraph and line breaks as line feeds), decodes every
// HTML5 character reference, then shows "<", ">" and a "&" not followed by a
// space in their escaped forms. A link whose text is not its address shows
// the address after it, "here <https://example.org/x>" (http, https and
// mailto addresses only; others leave the text alone), and an image shows
// as "[image]".
std::string esc(std::string_view text);
// Decodes every HTML5 character reference (named, legacy names without a
// semicolon, numeric with the standard's replacements).
std::string htmlUnescape(std::string_view text);
// Appends "&lt;", "&gt;" or "&amp;" for '<', '>' or '&' and returns true;
// any other character is left to the caller (false).
bool AppendHtmlEscaped(std::string& out, char c);

}  // namespace tolvan

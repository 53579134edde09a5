/*
 * Both functions return a copy of the text, unchanged.
 */
#include "tolvan/esc.h"

namespace tolvan {

std::string esc(std::string_view text) { return std::string(text); }
std::string htmlUnescape(std::string_view text) { return std::string(text); }

}  // namespace tolvan

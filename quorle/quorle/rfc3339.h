#pragma once
// Dates of the administrative lists: RFC 3339 date-times with a zone offset.

#include <chrono>
#include <string_view>

namespace quorle {

using Time = std::chrono::system_clock::time_point;

// The zero time stands for "unknown" (it is the clock's epoch).
inline constexpr Time ZeroTime{};

// The instant s names ("2024-05-01T12:30:00Z", "...T12:30:00.25+02:00"), or
// ZeroTime when s is not such a date-time: no zone offset, a field out of
// range, or an instant the clock cannot hold.
Time parseRFC3339(std::string_view s);

}  // namespace quorle

/*
 * Reads the date and time fields at fixed positions, then moves a cursor over an optional fraction
 * and the required zone offset. The cursor must finish at the end of the text. Each failed check
 * returns ZeroTime, which is also what the epoch's own date-time gives.
 */
#include "quorle/rfc3339.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace quorle {
namespace {

// Reads exactly n decimal digits at s[pos].
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool at(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

Time parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS
  auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return ZeroTime;
  if (!at(s, 4, '-') || !at(s, 7, '-') || !(at(s, 10, 'T') || at(s, 10, 't')) || !at(s, 13, ':') ||
      !at(s, 16, ':'))
    return ZeroTime;
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 59) return ZeroTime;

  size_t pos = 19;
  int64_t fracNanos = 0;
  if (at(s, pos, '.')) {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100000000 ns, so ".25" gives 200000000 + 50000000. After nine
    // digits the scale is 0.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are read and dropped.
      fracNanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return ZeroTime;
  }

  int64_t offsetSeconds = 0;
  if (at(s, pos, 'Z') || at(s, pos, 'z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || !at(s, pos + 3, ':') || *oh > 23 || *om > 59) return ZeroTime;
    // "+02:00" gives 7200. It is subtracted below, so 12:30 there becomes 10:30 UTC.
    offsetSeconds = sign * (int64_t{*oh} * 3600 + int64_t{*om} * 60);
    pos += 6;
  } else {
    // Without an offset the instant is not known.
    return ZeroTime;
  }
  // Anything left after the offset spoils the whole text.
  if (pos != s.size()) return ZeroTime;

  const int64_t days = sys_days(date).time_since_epoch().count();
  const int64_t secs = days * 86400 + int64_t{*h} * 3600 + int64_t{*mi} * 60 + *sec - offsetSeconds;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit stays one second inside the range, which leaves room for the fraction added next.
  if (secs > limit || secs < -limit) return ZeroTime;
  const auto t = sys_seconds(seconds(secs)) + nanoseconds(fracNanos);
  return time_point_cast<system_clock::duration>(t);
}

}  // namespace quorle

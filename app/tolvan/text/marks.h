#pragma once
// The short marks the tree shows after a user's name: who is talking and
// who is muted, deafened, suppressed, a priority speaker or recording. One
// character each, in a fixed order, so a change of one mark never moves the
// others (the man page's legend lists them).

#include <string>
#include <string_view>

namespace tolvan {

struct UserMarks {
  bool talking = false;          // '*': their voice plays now (the own user: transmitting)
  bool muted = false;            // 'M': muted by the server
  bool selfMuted = false;        // 'm'
  bool deafened = false;         // 'D': deafened by the server
  bool selfDeafened = false;     // 'd'
  bool suppressed = false;       // 's': may not speak in this channel
  bool prioritySpeaker = false;  // 'P'
  bool recording = false;        // 'R'
  bool operator==(const UserMarks&) const = default;
};

// The marks as text: "" when none, else e.g. "*mP".
std::string MarksText(const UserMarks& m);
// The tree's line for a user: the name, and " [marks]" when there are any.
std::string WithMarks(std::string_view name, const UserMarks& m);

}  // namespace tolvan

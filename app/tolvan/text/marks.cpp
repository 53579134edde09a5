/*
 * Turns the set flags into characters through one table and appends them to the name in brackets.
 */
#include "tolvan/text/marks.h"

namespace tolvan {

std::string MarksText(const UserMarks& m) {
  std::string out;
  // The table's order is the output order: muted and recording give "MR", so WithMarks makes "ann
  // [MR]".
  const std::pair<bool, char> marks[] = {
      {m.talking, '*'},      {m.muted, 'M'},      {m.selfMuted, 'm'},       {m.deafened, 'D'},
      {m.selfDeafened, 'd'}, {m.suppressed, 's'}, {m.prioritySpeaker, 'P'}, {m.recording, 'R'},
  };
  for (const auto& [on, c] : marks) {
    if (on) out += c;
  }
  return out;
}

std::string WithMarks(std::string_view name, const UserMarks& m) {
  std::string out(name);
  if (const std::string marks = MarksText(m); !marks.empty()) out += " [" + marks + "]";
  return out;
}

}  // namespace tolvan

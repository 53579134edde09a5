#pragma once
// The status row: the general status line, and while a connection runs
// without certificate checks the " insecure " label at its right end.

#include <cstddef>
#include <string>
#include <string_view>

#include "uiterm/label.h"
#include "uiterm/ui.h"

namespace tolvan {

class StatusLine {
 public:
  explicit StatusLine(uiterm::Ui& ui) : ui_(ui) {}
  // Colours and texts, and the element "status".
  void initialize();
  // The element "insecure", added last so that it is drawn over the row.
  void addInsecure();
  // The element "unread": while the chat is hidden, how many lines arrived
  // since (" 3 new "); nothing for 0.
  void addUnread();
  void setUnread(size_t lines);
  // The status label's colours (notice or normal), its text, a refresh.
  void UpdateGeneralStatus(std::string_view text, bool notice);
  // The row above the input line: the status, then the unread mark while
  // there is one, then " insecure " while insecure. They never overlap: the
  // toolkit draws its elements in no fixed order.
  void layoutStatusRow(int width, int height, bool insecure);
  std::string Text() const { return UiStatus.Text(); }

 private:
  uiterm::Ui& ui_;
  uiterm::Label UiStatus;
  uiterm::Label UiInsecure;
  uiterm::Label UiUnread;
};

}  // namespace tolvan

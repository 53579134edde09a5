#pragma once
// The status row: the general status line, while the output view is
// scrolled back the count of lines that arrived below it, and while a
// connection runs without certificate checks the " insecure " label at its
// right end.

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
  // The status label's colours (notice or normal), its text, a refresh.
  void UpdateGeneralStatus(std::string_view text, bool notice);
  // The row above the input line; the label only while insecure.
  void layoutStatusRow(int width, int height, bool insecure);
  std::string Text() const { return UiStatus.Text(); }
  // The count of new lines below a scrolled-back output view (0: none
  // shown); lays the row out again with the last layout's size.
  void SetNewLines(size_t count);
  // While the tree hides the chat, how many lines arrived since (" 3 new "),
  // shown in the same place instead of the count below (0: none).
  void SetUnread(size_t count);
  std::string NewLinesText() const { return UiNewLines.Text(); }

 private:
  uiterm::Ui& ui_;
  uiterm::Label UiStatus;
  uiterm::Label UiInsecure;
  uiterm::Label UiNewLines;
  size_t newLines_ = 0, unread_ = 0;
  void showCounts();
  int width_ = 0, height_ = 0;
  bool insecure_ = false;
};

}  // namespace tolvan

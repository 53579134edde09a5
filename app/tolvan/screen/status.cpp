#include "tolvan/screen/status.h"

#include <algorithm>

#include "tolvan/text/lines.h"
#include "uiterm/width.h"

namespace tolvan {

namespace {
// Shown at the right end of the status row while a connection skips every
// certificate check, so the status texts never hide that it does.
constexpr std::string_view kInsecure = " insecure ";
}  // namespace

void StatusLine::initialize() {
  using namespace uiterm;
  UiStatus.SetText(std::string(kIdleStatus));
  UiStatus.SetFg(ColorBlack);
  UiStatus.SetBg(ColorWhite);
  UiInsecure.SetText(std::string(kInsecure));
  UiInsecure.SetFg(ColorWhite | AttrBold);
  UiInsecure.SetBg(ColorRed);
  UiNewLines.SetFg(ColorBlack | AttrBold);
  UiNewLines.SetBg(ColorYellow);
  // Adding fails only for a name taken already; the screen's are fixed.
  (void)ui_.Add("status", UiStatus);
}

void StatusLine::addInsecure() {
  // As above: the names are fixed and added once.
  (void)ui_.Add("newlines", UiNewLines);
  (void)ui_.Add("insecure", UiInsecure);
}

void StatusLine::SetNewLines(size_t count) {
  newLines_ = count;
  showCounts();
}

void StatusLine::SetUnread(size_t count) {
  unread_ = count;
  showCounts();
}

void StatusLine::showCounts() {
  {
    auto lk = ui_.Lock();
    UiNewLines.SetText(unread_ > 0     ? UnreadMark(unread_)
                       : newLines_ > 0 ? NewLinesBelowText(newLines_)
                                       : std::string());
  }
  layoutStatusRow(width_, height_, insecure_);
  ui_.Refresh();
}

void StatusLine::UpdateGeneralStatus(std::string_view text, bool notice) {
  using namespace uiterm;
  {
    auto lk = ui_.Lock();
    UiStatus.SetFg(notice ? ColorWhite | AttrBold : ColorBlack);
    UiStatus.SetBg(notice ? ColorRed : ColorWhite);
    UiStatus.SetText(std::string(text));
  }
  ui_.Refresh();
}

void StatusLine::layoutStatusRow(int width, int height, bool insecure) {
  width_ = width, height_ = height, insecure_ = insecure;
  // The labels never overlap: the toolkit draws its elements in no fixed
  // order. From the right: insecure, the new-lines count, the status.
  const int label = insecure ? std::min(static_cast<int>(kInsecure.size()), std::max(width, 0)) : 0;
  const int count =
      std::min(static_cast<int>(uiterm::TextWidth(UiNewLines.Text())), std::max(width - label, 0));
  // Bounds are refused only for an unknown name; all were added.
  (void)ui_.SetBounds("status", 0, height - 2, width - label - count, height - 1);
  if (count > 0)
    (void)ui_.SetBounds("newlines", width - label - count, height - 2, width - label, height - 1);
  else
    (void)ui_.SetBounds("newlines", 0, 0, 0, 0);
  if (insecure)
    (void)ui_.SetBounds("insecure", width - label, height - 2, width, height - 1);
  else
    (void)ui_.SetBounds("insecure", 0, 0, 0, 0);
}

}  // namespace tolvan

#include "tolvan/screen/status.h"

#include <algorithm>

#include "tolvan/text/lines.h"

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
  // Adding fails only for a name taken already; the screen's are fixed.
  (void)ui_.Add("status", UiStatus);
}

void StatusLine::addInsecure() { (void)ui_.Add("insecure", UiInsecure); }

void StatusLine::addUnread() {
  UiUnread.SetFg(uiterm::ColorBlack | uiterm::AttrBold);
  UiUnread.SetBg(uiterm::ColorYellow);
  (void)ui_.Add("unread", UiUnread);
}

void StatusLine::setUnread(size_t lines) {
  auto lk = ui_.Lock();
  UiUnread.SetText(UnreadMark(lines));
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
  const int label = insecure ? std::min(static_cast<int>(kInsecure.size()), std::max(width, 0)) : 0;
  const int unread = std::min(static_cast<int>(UiUnread.Text().size()), std::max(width - label, 0));
  // Bounds are refused only for an unknown name; all were added.
  (void)ui_.SetBounds("status", 0, height - 2, width - label - unread, height - 1);
  if (unread > 0)
    (void)ui_.SetBounds("unread", width - label - unread, height - 2, width - label, height - 1);
  else
    (void)ui_.SetBounds("unread", 0, 0, 0, 0);
  if (insecure)
    (void)ui_.SetBounds("insecure", width - label, height - 2, width, height - 1);
  else
    (void)ui_.SetBounds("insecure", 0, 0, 0, 0);
}

}  // namespace tolvan

// Screen layout, key bindings and the general status line.
#include "tolvan/tolvan.h"

namespace tolvan {

void Tolvan::OnUiInitialize(uiterm::Ui&) {}
void Tolvan::OnUiDoneInitialize(uiterm::Ui&) { start(); }
void Tolvan::OnUiResize(uiterm::Ui&, int, int) {}
void Tolvan::OnFocusPress(uiterm::Ui&, uiterm::Key) {}
void Tolvan::GotoChat(uiterm::Ui&) {}
void Tolvan::OnQuitPress(uiterm::Ui&, uiterm::Key) {}
void Tolvan::CommandExit(uiterm::Ui&, const std::string&) {}
void Tolvan::OnTimestampToggle(uiterm::Ui&, uiterm::Key) {}
void Tolvan::OnScrollOutputUp(uiterm::Ui&, uiterm::Key) {}
void Tolvan::OnScrollOutputDown(uiterm::Ui&, uiterm::Key) {}
void Tolvan::OnScrollOutputTop(uiterm::Ui&, uiterm::Key) {}
void Tolvan::OnScrollOutputBottom(uiterm::Ui&, uiterm::Key) {}
void Tolvan::OnClearPress(uiterm::Ui&, uiterm::Key) {}
void Tolvan::UpdateGeneralStatus(const std::string&, bool) {}

}  // namespace tolvan

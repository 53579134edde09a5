// Screen layout, key bindings and the general status line.
#include <algorithm>
#include <string>
#include <string_view>

#include "quorle/client.h"
#include "tolvan/tolvan.h"

namespace tolvan {

namespace {
constexpr const char* kLogo = "Tolvan ";
// Shown at the right end of the status row while a connection skips every
// certificate check, so the status texts never hide that it does.
constexpr std::string_view kInsecure = " insecure ";
}  // namespace

void Tolvan::OnUiInitialize(uiterm::Ui& ui) {
  using namespace uiterm;
  UiLogo.SetText(kLogo);
  UiLogo.SetFg(ColorWhite | AttrBold);
  UiLogo.SetBg(ColorMagenta);
  UiStatus.SetText(" Idle ");
  UiStatus.SetFg(ColorBlack);
  UiStatus.SetBg(ColorWhite);
  UiInput.SetFg(ColorWhite);
  UiInput.SetBg(ColorBlack);
  UiInput.SetInput(
      [this](uiterm::Ui& u, Textbox& box, const std::string& text) { OnTextInput(u, box, text); });
  UiInputStatus.SetFg(ColorBlack);
  UiInputStatus.SetBg(ColorWhite);
  UiOutput.SetFg(ColorWhite);
  UiOutput.SetBg(ColorBlack);
  UiInsecure.SetText(std::string(kInsecure));
  UiInsecure.SetFg(ColorWhite | AttrBold);
  UiInsecure.SetBg(ColorRed);
  UiTree.SetFg(ColorWhite);
  UiTree.SetBg(ColorBlack);
  UiTree.SetGenerator([this](const TreeItemPtr& item) { return TreeItemBuild(item); });
  UiTree.SetKeyListener([this](uiterm::Ui& u, Tree& tree, const TreeItemPtr& item, Key key) {
    TreeItemKeyPress(u, tree, item, key);
  });
  UiTree.SetCharacterListener([this](uiterm::Ui& u, Tree& tree, const TreeItemPtr& item, char32_t ch) {
    TreeItemCharacter(u, tree, item, ch);
  });

  // The logo goes first: the layout gives it row 0, which nothing else uses.
  (void)ui.Add("logo", UiLogo);
  (void)ui.Add("status", UiStatus);
  (void)ui.Add("input", UiInput);
  (void)ui.Add("inputstatus", UiInputStatus);
  (void)ui.Add("output", UiOutput);
  (void)ui.Add("tree", UiTree);
  (void)ui.Add("insecure", UiInsecure);

  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& t) { CommandMicUp(u, t); }, "micup");
  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& t) { CommandMicDown(u, t); }, "micdown");
  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& t) { CommandTalk(u, t); }, "toggle");
  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& t) { CommandTalk(u, t); }, "talk");
  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& t) { CommandExit(u, t); }, "exit");

  // An unset binding is nullopt, for which AddKeyListener registers nothing.
  const config::Hotkeys& keys = *Hotkeys;
  using Handler = void (Tolvan::*)(uiterm::Ui&, Key);
  const std::pair<std::optional<Key>, Handler> bindings[] = {
      {keys.SwitchViews, &Tolvan::OnFocusPress},
      {keys.Talk, &Tolvan::OnVoiceToggle},
      {keys.ToggleTimestamps, &Tolvan::OnTimestampToggle},
      {keys.Exit, &Tolvan::OnQuitPress},
      {keys.ScrollUp, &Tolvan::OnScrollOutputUp},
      {keys.ScrollDown, &Tolvan::OnScrollOutputDown},
      {keys.ScrollToTop, &Tolvan::OnScrollOutputTop},
      {keys.ScrollToBottom, &Tolvan::OnScrollOutputBottom},
      {keys.ClearOutput, &Tolvan::OnClearPress},
  };
  for (const auto& [key, handler] : bindings)
    ui.AddKeyListener([this, handler](uiterm::Ui& u, Key k) { (this->*handler)(u, k); }, key);
  addMicVolumeListeners(ui);

  ui.SetActive("input");
  UiTree.Rebuild();
  ui.Refresh();
}

void Tolvan::OnUiDoneInitialize(uiterm::Ui&) {
  start();
  postFirstLayout();
}

void Tolvan::postFirstLayout() {
  // The first connection's screen work (the input status among it) was
  // posted from the read task during the dial and runs once the loop waits,
  // after the layout that follows this call. Lay out once more behind it, so
  // the first screen is laid out for the connection's input status, as when
  // that work ran before the layout.
  Ui->Post([this](uiterm::Ui& u) {
    const auto [w, h] = u.Size();
    OnUiResize(u, w, h);
    u.Refresh();
  });
}

void Tolvan::OnUiResize(uiterm::Ui& ui, int width, int height) {
  const int main = height - 4;
  // A terminal of height 4 or less has no main area: its rectangle is empty.
  const int mainEnd = std::max(1, main + 1);
  const int l = static_cast<int>(UiInputStatus.Text().size());
  if (ui.Active() == "tree") {
    (void)ui.SetBounds("output", 0, 1, width, 1);
    (void)ui.SetBounds("tree", 0, 1, width, mainEnd);
  } else {
    (void)ui.SetBounds("output", 0, 1, width, mainEnd);
    (void)ui.SetBounds("tree", 0, 1, width, 1);
  }
  layoutStatusRow(ui, width, height);
  (void)ui.SetBounds("inputstatus", 0, height - 1, l, height);
  (void)ui.SetBounds("input", l + 1, height - 1, width, height);
  // Row 0 is free only while the status line is below it.
  const int logoWidth = static_cast<int>(std::string_view(kLogo).size());
  if (height >= 3)
    (void)ui.SetBounds("logo", 0, 0, std::min(width, logoWidth), 1);
  else
    (void)ui.SetBounds("logo", 0, 0, 0, 0);
}

void Tolvan::layoutStatusRow(uiterm::Ui& ui, int width, int height) {
  const bool insecure = TLSConfig.InsecureSkipVerify && Connected;
  const int label = insecure ? std::min(static_cast<int>(kInsecure.size()), std::max(width, 0)) : 0;
  (void)ui.SetBounds("status", 0, height - 2, width - label, height - 1);
  if (insecure)
    (void)ui.SetBounds("insecure", width - label, height - 2, width, height - 1);
  else
    (void)ui.SetBounds("insecure", 0, 0, 0, 0);
}

void Tolvan::refreshStatusRow() {
  const auto [w, h] = Ui->Size();
  layoutStatusRow(*Ui, w, h);
  Ui->Refresh();
}

void Tolvan::OnFocusPress(uiterm::Ui& ui, uiterm::Key) {
  const std::string active = ui.Active();
  if (active == "input")
    ui.SetActive("tree");
  else if (active == "tree")
    ui.SetActive("input");
  const auto [w, h] = ui.Size();
  OnUiResize(ui, w, h);
  ui.Refresh();
}

void Tolvan::GotoChat(uiterm::Ui& ui) { OnFocusPress(ui, uiterm::KeyTab); }

void Tolvan::OnQuitPress(uiterm::Ui& ui, uiterm::Key) { CommandExit(ui, {}); }

void Tolvan::CommandExit(uiterm::Ui& ui, const std::string&) {
  // Quitting instead of answering the certificate question is a no.
  if (trustQuestion) {
    refuseTrust();
    return;
  }
  // Set first, so the disconnection this causes starts no reconnection.
  quitting = true;
  if (Client) (void)Client->Disconnect();
  ui.Close();
}

void Tolvan::OnTimestampToggle(uiterm::Ui&, uiterm::Key) { UiOutput.ToggleTimestamps(); }
void Tolvan::OnScrollOutputUp(uiterm::Ui&, uiterm::Key) { UiOutput.ScrollUp(); }
void Tolvan::OnScrollOutputDown(uiterm::Ui&, uiterm::Key) { UiOutput.ScrollDown(); }
void Tolvan::OnScrollOutputTop(uiterm::Ui&, uiterm::Key) { UiOutput.ScrollTop(); }
void Tolvan::OnScrollOutputBottom(uiterm::Ui&, uiterm::Key) { UiOutput.ScrollBottom(); }
void Tolvan::OnClearPress(uiterm::Ui&, uiterm::Key) { UiOutput.Clear(); }

void Tolvan::UpdateGeneralStatus(const std::string& text, bool notice) {
  using namespace uiterm;
  {
    auto lk = Ui->Lock();
    UiStatus.SetFg(notice ? ColorWhite | AttrBold : ColorBlack);
    UiStatus.SetBg(notice ? ColorRed : ColorWhite);
    UiStatus.SetText(text);
  }
  Ui->Refresh();
}

}  // namespace tolvan

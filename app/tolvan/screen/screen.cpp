#include "tolvan/screen/screen.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "config/user_config.h"
#include "tolvan/text/lines.h"
#include "uiterm/width.h"

namespace tolvan {

namespace {
constexpr const char* kLogo = "Tolvan ";
// The wide layout needs this many columns; the tree then takes a third,
// between these widths.
constexpr int kWideMinWidth = 100;
constexpr int kWideTreeMin = 24;
constexpr int kWideTreeMax = 48;
}  // namespace

Screen::Screen(uiterm::Screen& terminal, Session& session, config::Config& userConfig, NotifyRunner* notifier)
    : session_(session),
      userConfig_(userConfig),
      ui_(std::make_unique<uiterm::Ui>(this, terminal)),
      status_(*ui_),
      chat_(*ui_, session),
      saver_(userConfig, chat_, status_),
      talk_(session, userConfig, notifier, status_,
            [ui = ui_.get()](std::function<void()> work) {
              ui->Post([work = std::move(work)](uiterm::Ui&) { work(); });
            }),
      tree_(session, userConfig, saver_, chat_, [this](uiterm::Ui& ui) { GotoChat(ui); }) {}

void Screen::OnUiInitialize(uiterm::Ui& ui) {
  using namespace uiterm;
  UiLogo.SetText(kLogo);
  UiLogo.SetFg(ColorWhite | AttrBold);
  UiLogo.SetBg(ColorMagenta);
  chat_.setAnswer([this](const std::string& text) { return answerTrust(text); });
  chat_.setInputStatusChanged([this] {
    tree_.Rebuild();
    // Its width is its text's: a longer one would be cut until the next
    // resize, a shorter one would leave a gap.
    relayout();
  });
  chat_.setNewLinesChanged([this](size_t n) { status_.SetNewLines(n); });
  chat_.setLineAdded([this] { lineAdded(); });

  // The logo goes first: the layout gives it row 0, which nothing else uses.
  // Adding fails only for a name taken already; the screen's are fixed.
  (void)ui.Add("logo", UiLogo);
  status_.initialize();
  chat_.initialize();
  tree_.initialize(ui);
  status_.addInsecure();

  // Every FIFO line goes through the command table, as the input line's
  // "/" commands do.
  ui.AddCommandListener([this](uiterm::Ui& u, const std::string& line) { runLine(u, line); }, "*");
  chat_.setCommand([this](const Command& c) { runCommand(*ui_, c); });

  // An unset binding is nullopt, for which AddKeyListener registers nothing.
  const config::Hotkeys& keys = userConfig_.GetHotkeys();
  using Handler = std::function<void(uiterm::Ui&, Key)>;
  auto on = [](auto& part, auto method) -> Handler {
    return [&part, method](uiterm::Ui& u, Key k) { (part.*method)(u, k); };
  };
  const std::pair<std::optional<Key>, Handler> bindings[] = {
      {keys.SwitchViews, on(*this, &Screen::OnFocusPress)},
      {keys.Talk, on(talk_, &Talk::OnVoiceToggle)},
      {keys.ToggleMode, on(talk_, &Talk::OnToggleMode)},
      {keys.ToggleTimestamps, on(chat_, &Chat::OnTimestampToggle)},
      {keys.Exit, on(*this, &Screen::OnQuitPress)},
      {keys.ScrollUp, on(chat_, &Chat::OnScrollOutputUp)},
      {keys.ScrollDown, on(chat_, &Chat::OnScrollOutputDown)},
      {keys.ScrollToTop, on(chat_, &Chat::OnScrollOutputTop)},
      {keys.ScrollToBottom, on(chat_, &Chat::OnScrollOutputBottom)},
      {keys.ClearOutput, on(chat_, &Chat::OnClearPress)},
      {keys.Mute, on(talk_, &Talk::OnMuteToggle)},
      {keys.Deafen, on(talk_, &Talk::OnDeafenToggle)},
      {keys.Register, on(*this, &Screen::OnRegisterPress)},
  };
  for (const auto& [key, handler] : bindings) ui.AddKeyListener(handler, key);
  // The completion key shares the switch-views key by default; then
  // OnFocusPress decides which it is.
  if (keys.Complete != keys.SwitchViews)
    ui.AddKeyListener(on(*this, &Screen::OnCompletePress), keys.Complete);
  // Ctrl-C reaches the program as a key (the terminal is raw): unless it is
  // bound to something, it says how to quit instead of doing nothing.
  const bool ctrlCBound = std::any_of(std::begin(bindings), std::end(bindings),
                                      [](const auto& b) { return b.first == uiterm::KeyCtrlC; });
  if (!ctrlCBound) {
    const std::string hint = QuitHint(keys.Exit ? keys.Exit->String() : std::string());
    ui.AddKeyListener([this, hint](uiterm::Ui&, Key) { UpdateGeneralStatus(hint, true); }, uiterm::KeyCtrlC);
  }
  talk_.addMicVolumeListeners(ui, keys);

  ui.SetActive("input");
  tree_.Rebuild();
  ui.Refresh();
}

void Screen::OnUiDoneInitialize(uiterm::Ui&) {
  // Asked before the first line of this run reaches the log.
  chat_.requestHistory(static_cast<size_t>(userConfig_.GetChatLogHistory()));
  session_.start();
  postFirstLayout();
}

void Screen::postFirstLayout() {
  // The first connection's screen work (the input status among it) was
  // posted from the read task during the dial and runs once the loop waits,
  // after the layout that follows this call. Lay out once more behind it, so
  // the first screen is laid out for the connection's input status, as when
  // that work ran before the layout.
  ui_->Post([this](uiterm::Ui& u) {
    const auto [w, h] = u.Size();
    OnUiResize(u, w, h);
    u.Refresh();
  });
}

void Screen::OnUiResize(uiterm::Ui& ui, int width, int height) {
  const int main = height - 4;
  // A terminal of height 4 or less has no main area: its rectangle is empty.
  const int mainEnd = std::max(1, main + 1);
  const int l = static_cast<int>(uiterm::TextWidth(chat_.GetInputStatus()));
  // Bounds are refused only for an unknown name; these were all added.
  wide_ = userConfig_.GetWideLayout() && width >= kWideMinWidth;
  if (wide_) {
    const int treeWidth = std::clamp(width / 3, kWideTreeMin, kWideTreeMax);
    (void)ui.SetBounds("tree", 0, 1, treeWidth, mainEnd);
    (void)ui.SetBounds("output", treeWidth + 1, 1, width, mainEnd);
  } else if (ui.Active() == "tree") {
    (void)ui.SetBounds("output", 0, 1, width, 1);
    (void)ui.SetBounds("tree", 0, 1, width, mainEnd);
  } else {
    (void)ui.SetBounds("output", 0, 1, width, mainEnd);
    (void)ui.SetBounds("tree", 0, 1, width, 1);
  }
  if (!outputHidden()) clearUnread();
  status_.layoutStatusRow(width, height, session_.Insecure() && session_.Connected());
  (void)ui.SetBounds("inputstatus", 0, height - 1, l, height);
  (void)ui.SetBounds("input", l + 1, height - 1, width, height);
  // Row 0 is free only while the status line is below it.
  const int logoWidth = static_cast<int>(std::string_view(kLogo).size());
  if (height >= 3)
    (void)ui.SetBounds("logo", 0, 0, std::min(width, logoWidth), 1);
  else
    (void)ui.SetBounds("logo", 0, 0, 0, 0);
}

void Screen::relayout() {
  const auto [w, h] = ui_->Size();
  OnUiResize(*ui_, w, h);
}

void Screen::refreshStatusRow() {
  const auto [w, h] = ui_->Size();
  status_.layoutStatusRow(w, h, session_.Insecure() && session_.Connected());
  ui_->Refresh();
}

void Screen::OnFocusPress(uiterm::Ui& ui, uiterm::Key) {
  const std::string active = ui.Active();
  const config::Hotkeys& keys = userConfig_.GetHotkeys();
  // A word that completes to nothing leaves the key to the views, as
  // before there was completion.
  if (active == "input" && keys.Complete == keys.SwitchViews && chat_.Input().Pos() > 0 && chat_.complete())
    return;
  if (active == "input")
    ui.SetActive("tree");
  else if (active == "tree")
    ui.SetActive("input");
  const auto [w, h] = ui.Size();
  OnUiResize(ui, w, h);
  ui.Refresh();
}

void Screen::OnCompletePress(uiterm::Ui& ui, uiterm::Key) {
  if (ui.Active() == "input") chat_.complete();
}

bool Screen::outputHidden() const { return !wide_ && ui_->Active() == "tree"; }

void Screen::lineAdded() {
  if (!outputHidden()) return;
  status_.SetUnread(++unread_);
}

void Screen::clearUnread() {
  if (unread_ == 0) return;
  unread_ = 0;
  status_.SetUnread(0);
}

void Screen::GotoChat(uiterm::Ui& ui) { OnFocusPress(ui, uiterm::KeyTab); }

void Screen::OnQuitPress(uiterm::Ui& ui, uiterm::Key) { CommandExit(ui, {}); }

void Screen::CommandExit(uiterm::Ui& ui, const std::string&) {
  // Quitting instead of answering the certificate question is a no.
  if (session_.TrustPending()) {
    refuseTrust();
    return;
  }
  // First, so the disconnection this causes starts no reconnection.
  session_.Quit();
  ui.Close();
}

void Screen::exitWithError(const std::string& message) {
  ui_->Close();
  exitStatus = 1;
  exitMessage = message;
}

bool Screen::answerTrust(const std::string& answer) {
  if (!session_.TrustPending()) return false;
  switch (readTrustAnswer(answer)) {
    case TrustAnswer::Yes:
      UpdateGeneralStatus(std::string(kIdleStatus), false);
      chat_.Log(session_.PinCertificate());
      saver_.save();
      // The connection's input status arrives as posted work, as on a first
      // dial without a question.
      session_.connect();
      break;
    case TrustAnswer::No:
      refuseTrust();
      break;
    case TrustAnswer::Again:
      chat_.Log(session_.TrustQuestionAgain());
      break;
  }
  return true;
}

void Screen::refuseTrust() { exitWithError(session_.RefuseCertificate()); }

void Screen::OnSessionUpdate(const SessionUpdate& update) {
  uiterm::Ui& ui = *ui_;
  struct Show {
    Screen& s;
    uiterm::Ui& ui;
    void operator()(const ConnectUpdate& u) const {
      ui.SetActive("input");
      // The layout follows the focus: the output, not the tree, is in view.
      s.relayout();
      s.tree_.Rebuild();
      ui.Refresh();
      s.chat_.ownChannelStatus(u.inputStatus);
      s.chat_.UpdateInputStatus(u.inputStatus);
      // After the channel's status: a user picked again shows instead.
      s.chat_.FollowClient();
      for (const auto& line : u.lines) s.chat_.Log(line);
      s.chat_.connected();
      // The chat has the focus again: whatever came is in view.
      s.clearUnread();
      s.refreshStatusRow();
      ui.Refresh();
    }
    void operator()(const DisconnectUpdate& u) const {
      s.chat_.Log(u.line);
      s.talk_.connectionLost();
      s.refreshStatusRow();
      s.tree_.Rebuild();
      ui.Refresh();
    }
    void operator()(const LineUpdate& u) const { s.chat_.Log(u.line); }
    void operator()(const UserUpdate& u) const {
      s.chat_.ownChannelStatus(u.channelStatus);
      s.chat_.userChanged(u.user, u.userStatus);
      if (u.leaving && u.user && u.user == s.chat_.SelectedUser()) s.chat_.SetSelectedUser(nullptr);
      if (!u.line.empty()) s.chat_.Log(u.line);
      if (u.selfMoved) s.chat_.RefreshInputStatus();
      s.tree_.Rebuild();
      ui.Refresh();
    }
    // Kept by the session, which the chat asks before sending.
    void operator()(const ServerConfigUpdate&) const {}
    void operator()(const ChannelUpdate& u) const {
      // The input status names where typed text goes, whichever channel
      // changed (a new name of the own channel shows here too).
      s.chat_.ownChannelStatus(u.channelStatus);
      s.chat_.RefreshInputStatus();
      s.tree_.Rebuild();
      ui.Refresh();
    }
  };
  std::visit(Show{*this, ui}, update);
}

void Screen::OnSessionAsk(const std::vector<std::string>& lines) {
  for (const auto& line : lines) chat_.Log(line);
  UpdateGeneralStatus(lines.back(), true);
  ui_->SetActive("input");
}

void Screen::OnSessionFailed(const std::string& message) { exitWithError(message); }

void Screen::OnSessionStream() {
  talk_.streamReady();
  // Laid out again for the connection's input status (its update came
  // first), as after the first layout.
  const auto [w, h] = ui_->Size();
  OnUiResize(*ui_, w, h);
  refreshStatusRow();
}

void Screen::OnSessionTalking() {
  // The tree's lines look the talking marks up as they are drawn, so no
  // rebuild: the terminal is sent only the cells that changed.
  ui_->Refresh();
}

}  // namespace tolvan

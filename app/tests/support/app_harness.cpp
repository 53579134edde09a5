/*
 * Builds a Tolvan over an in-memory screen and runs its loop on a second thread, while the test
 * thread drives it and polls what it shows. Input goes in through the screen or the command queue,
 * and row reads come from the screen's front buffer. Anything that needs the record itself is
 * posted to the loop, and the caller waits for its result or for the loop's end. The waits on
 * screen content and loop state share one polling function, while the end of the loop is signalled
 * through a flag and a condition variable. The screen and the queue must outlive the record, which
 * is why the destructor joins the loop and then drops the record first.
 */
#include "app_harness.h"

#include <utility>

#include "config/user_config.h"
#include "quorle/config.h"
#include "tolvan/io/notify.h"

namespace tolvantest {

// The order matters: the YAML has to be on disk before LoadConfig, and the tunnel setting and
// notify command are read from the configuration only after it has loaded.
quorle::Result<tolvan::Tolvan::Setup> MakeSetup(const AppOptions& o, const std::string& configPath) {
  if (o.configYAML) {
    if (auto w = quorletest::WriteFile(configPath, *o.configYAML); !w) return quorle::Fail(w.error());
  }
  tolvan::Tolvan::Setup s;
  s.UserConfig = std::make_unique<config::Config>(configPath);
  if (auto l = s.UserConfig->LoadConfig(); !l) return quorle::Fail(l.error());
  s.Config = quorle::NewConfig();
  s.Config->Buffers = o.buffers;
  s.Config->ForceTunnel = s.UserConfig->GetForceTunnel();
  s.Config->Username = o.username;
  s.Config->Password = o.password;
  s.Address = o.address;
  s.TLSConfig.InsecureSkipVerify = o.insecure;
  s.TLSConfig.CertificateFile = o.certificate;
  s.Notifier = std::make_unique<tolvan::NotifyRunner>(s.UserConfig->GetNotifyCommand());
  s.Limits = o.limits;
  // rfind gives the last slash, so "/tmp/a/tolvan.yaml" becomes "/tmp/a/logs". A path without a
  // slash works too: npos + 1 wraps to 0, the prefix is empty and the result is the relative
  // "logs".
  s.ChatLogRoot =
      o.chatLogRoot.empty() ? configPath.substr(0, configPath.rfind('/') + 1) + "logs" : o.chatLogRoot;
  return s;
}

quorle::Result<std::unique_ptr<App>> App::Start(AppOptions options) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<App> a(new App());
  auto dir = quorletest::TempDir::Make("tolvan-app");
  if (!dir) return quorle::Fail(dir.error());
  a->dir_.emplace(std::move(*dir));
  a->configPath_ = a->dir_->Path() + "/tolvan.yaml";
  auto setup = MakeSetup(options, a->configPath_);
  if (!setup) return quorle::Fail(setup.error());
  a->screen_ = std::make_unique<uiterm::MemoryScreen>(options.width, options.height);
  a->app_ = tolvan::Tolvan::New(std::move(*setup), *a->screen_);
  // The thread keeps a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // since the App itself does not move, and ~App joins the thread before any member goes.
  App* self = a.get();
  a->loop_ = std::jthread([self] {
    self->app_->Run(&self->commands_);
    // Nothing takes command lines any more: fail every waiting Command.
    self->commands_.Close();
    std::lock_guard lk(self->doneMu_);
    self->done_ = true;
    self->doneCv_.notify_all();
  });
  // The first dial runs beside the loop; the tests start, as they did when
  // it ran on the loop, once its outcome is in (a connection, a question,
  // or the end). A test about the dial itself watches the screen instead.
  if (options.waitForFirstDial) {
    (void)WaitUntil([self] {
      return self->Exited() ||
             !self->OnLoop([](tolvan::Tolvan& t) { return t.session().Dialling(); }).value_or(false);
    });
  }
  return a;
}

quorle::Result<std::unique_ptr<App>> App::StartConnected(AppOptions options) {
  auto app = Start(std::move(options));
  if (!app) return app;
  // Here nullopt counts as not connected, so a program that ends early is polled until the limit,
  // and its last rows go into the error.
  if (!WaitUntil([&] {
        return (*app)->OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }).value_or(false);
      }))
    return quorle::Fail("not connected in time:\n" + (*app)->Dump());
  return app;
}

App::~App() {
  // When Start failed before the thread was made, loop_ is not joinable and there is nothing to
  // quit.
  if (loop_.joinable()) {
    if (!Exited()) Quit();
    loop_.join();
  }
  app_.reset();
}

std::string App::Row(int y) const { return screen_->FrontRow(y); }

std::vector<std::string> App::Rows() const {
  std::vector<std::string> rows;
  for (int y = 0; y < screen_->Height(); ++y) rows.push_back(screen_->FrontRow(y));
  return rows;
}

std::string App::Dump() const {
  std::string out;
  for (const auto& r : Rows()) out += r + "\n";
  return out;
}

// cond is tried before the clock is read, so even a zero limit gets one look. The limit is checked
// only between looks, so a slow cond can overrun it.
bool App::WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The text must lie within one row, as rows are searched one by one. The lambda leaves the row's
// index in found, which stays empty on a timeout.
std::optional<int> App::WaitForText(std::string_view text, std::chrono::milliseconds limit) const {
  std::optional<int> found;
  WaitUntil(
      [&] {
        const auto rows = Rows();
        for (size_t y = 0; y < rows.size(); ++y) {
          if (rows[y].find(text) != std::string::npos) {
            found = static_cast<int>(y);
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

bool App::WaitForRow(int y, std::string_view text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Row(y).find(text) != std::string::npos; }, limit);
}

bool App::WaitForGone(std::string_view text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Dump().find(text) == std::string::npos; }, limit);
}

void App::Key(uint16_t key, uint8_t mod) { screen_->InjectKey(key, mod); }
void App::Char(char32_t ch, uint8_t mod) { screen_->InjectChar(ch, mod); }

void App::Type(std::string_view text) {
  // A small UTF-8 decoder: the tests type what they wrote in their source.
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and its low bits start the code point. For the bytes c3 bc,
    // len is 2 and cp starts as 3; the next byte adds 3c, giving (3 << 6) | 3c = fc, which is "ü".
    size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
    for (size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    Char(cp);
    i += len;
  }
}

void App::Resize(int width, int height) { screen_->InjectResize(width, height); }

bool App::Command(const std::string& line, std::chrono::milliseconds limit) {
  // Send waits until the loop takes the line; a helper ends the wait at the
  // limit, so a stuck loop fails the test instead of hanging it.
  std::stop_source give_up;
  std::mutex m;
  std::condition_variable_any cv;
  // Declared after give_up, m and cv, so that it is joined before the objects it uses are
  // destroyed.
  std::jthread timer([&](std::stop_token st) {
    std::unique_lock lk(m);
    // The predicate is always false, so wait_for returns false for a timeout and for a stop alike;
    // stop_requested tells them apart.
    if (!cv.wait_for(lk, st, limit, [] { return false; }) && !st.stop_requested()) give_up.request_stop();
  });
  const bool taken = commands_.Send(line, give_up.get_token());
  timer.request_stop();
  return taken;
}

// True means only that f was posted, not that it ran. The limit is not used here: OnLoop does the
// waiting, and also watches for a loop that ends with f still queued.
bool App::runOnLoop(std::function<void(tolvan::Tolvan&)> f, std::chrono::milliseconds) {
  if (Exited()) return false;
  tolvan::Tolvan* t = app_.get();
  t->screen().Ui().Post([t, f = std::move(f)](uiterm::Ui&) { f(*t); });
  return true;
}

std::vector<std::string> App::OutputLines() {
  // The lambda returns by value, so a reference from Lines() is copied while still on the loop's
  // thread. An ended loop gives an empty list.
  return OnLoop([](tolvan::Tolvan& t) { return t.screen().chat().Output().Lines(); })
      .value_or(std::vector<std::string>{});
}

bool App::WaitForOutput(std::string_view text, std::chrono::milliseconds limit) {
  return WaitUntil(
      [&] {
        for (const auto& l : OutputLines())
          if (l.find(text) != std::string::npos) return true;
        return false;
      },
      limit);
}

bool App::Quit(std::chrono::milliseconds limit) {
  if (!Exited()) {
    // The outcome of OnLoop is ignored because WaitExit decides the result. Each of the two waits
    // gets the full limit.
    OnLoop(
        [](tolvan::Tolvan& t) {
          t.session().Quit();
          t.screen().Ui().Close();
        },
        limit);
  }
  return WaitExit(limit);
}

bool App::WaitExit(std::chrono::milliseconds limit) {
  std::unique_lock lk(doneMu_);
  // The predicate also covers a loop that ended before this call: done_ is already set and the
  // wait returns at once.
  return doneCv_.wait_for(lk, limit, [&] { return done_; });
}

bool App::Exited() const {
  std::lock_guard lk(doneMu_);
  return done_;
}

int App::ExitStatus() const { return app_->ExitStatus(); }
std::string App::ExitMessage() const { return app_->ExitMessage(); }

}  // namespace tolvantest

#pragma once
// The whole program without a terminal: a Tolvan on an in-memory screen,
// its loop on a thread of its own, driven by injected keys, characters and
// command lines, and read back row by row from what the last flush showed.
//
// Threads: the test thread only injects into the screen (which has its own
// lock), reads the screen's front buffer, and runs code on the loop through
// OnLoop. It never touches the record directly while the loop runs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "quorle/error.h"
#include "testing/testca.h"
#include "tolvan/tolvan.h"
#include "uiterm/memory_screen.h"

namespace tolvantest {

using namespace std::chrono_literals;

// Generous: a sanitised build on a loaded two-core machine.
inline constexpr std::chrono::milliseconds kWait = 20s;

struct AppOptions {
  std::string address;  // host:port, as after port completion
  std::string username = "tolvan";
  std::string password;
  bool insecure = false;
  std::string certificate;  // one PEM file with the key pair; empty for none
  // Written to the configuration file before it is loaded; nullopt: no file
  // (the defaults).
  std::optional<std::string> configYAML;
  int buffers = 16;
  int width = 100;
  int height = 30;
  tolvan::DialLimits limits{3s, 5s, 1s};
  // The chat log's folder; empty: one of the program's own beside its
  // configuration file, so no run sees another's history.
  std::string chatLogRoot;
  // Start returns once the first dial's outcome is in.
  bool waitForFirstDial = true;
};

// Builds the configuration and settings the way start-up does (steps 8 to
// 15), without parsing a command line.
quorle::Result<tolvan::Tolvan::Setup> MakeSetup(const AppOptions& options, const std::string& configPath);

class App {
 public:
  // Builds the record and starts its loop (the first dial runs there). The
  // process's headless audio must be set up already (see app_test_main.cpp).
  static quorle::Result<std::unique_ptr<App>> Start(AppOptions options);
  // Start, then waits (kWait) until the session adopted its first client;
  // fails with the screen's rows when it did not.
  static quorle::Result<std::unique_ptr<App>> StartConnected(AppOptions options);
  // Quits (if the loop still runs), waits for the loop, destroys the record.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  uiterm::MemoryScreen& Screen() { return *screen_; }
  const std::string& ConfigPath() const { return configPath_; }

  // What the terminal shows: one row, every row, and every row joined with
  // line feeds (for failure messages).
  std::string Row(int y) const;
  std::vector<std::string> Rows() const;
  std::string Dump() const;

  // Polls (bounded) until cond holds; false when the limit passed first.
  static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWait);
  // The first row that contains text once one does; nullopt after limit.
  std::optional<int> WaitForText(std::string_view text, std::chrono::milliseconds limit = kWait) const;
  // Waits until row y contains text.
  bool WaitForRow(int y, std::string_view text, std::chrono::milliseconds limit = kWait) const;
  // Waits until no row contains text.
  bool WaitForGone(std::string_view text, std::chrono::milliseconds limit = kWait) const;

  // Input, as the terminal library reports it.
  void Key(uint16_t key, uint8_t mod = 0);
  void Char(char32_t ch, uint8_t mod = 0);
  // Every character of a UTF-8 text, one event each.
  void Type(std::string_view text);
  void Resize(int width, int height);

  // Hands a command line to the loop, as the FIFO reader does; false if the
  // loop did not take it within limit.
  bool Command(const std::string& line, std::chrono::milliseconds limit = kWait);

  // Runs f(record) on the loop's thread and returns its result; nullopt if
  // the loop did not run it within limit (or has ended).
  template <class F>
  auto OnLoop(F&& f, std::chrono::milliseconds limit = kWait)
      -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F, tolvan::Tolvan&>>, bool,
                                          std::invoke_result_t<F, tolvan::Tolvan&>>> {
    using R = std::invoke_result_t<F, tolvan::Tolvan&>;
    auto task = std::make_shared<std::packaged_task<R(tolvan::Tolvan&)>>(std::forward<F>(f));
    auto fut = task->get_future();
    if (!runOnLoop([task](tolvan::Tolvan& t) { (*task)(t); }, limit)) return std::nullopt;
    // Work still queued when the loop ends is dropped: stop waiting then.
    if (!WaitUntil([&] { return fut.wait_for(0s) == std::future_status::ready || Exited(); }, limit) ||
        fut.wait_for(0s) != std::future_status::ready)
      return std::nullopt;
    if constexpr (std::is_void_v<R>) {
      fut.get();
      return true;
    } else {
      return fut.get();
    }
  }
  // The output view's lines (as added, before wrapping), read on the loop.
  std::vector<std::string> OutputLines();
  // Waits until an output line contains text.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit = kWait);

  // Ends the program the way the "exit" command does (disconnect, close the
  // screen), without relying on the key bindings. True once the loop ended.
  bool Quit(std::chrono::milliseconds limit = kWait);
  // Waits until the loop has ended on its own (an error, a quit key).
  bool WaitExit(std::chrono::milliseconds limit = kWait);
  bool Exited() const;
  // Valid once the loop has ended.
  int ExitStatus() const;
  std::string ExitMessage() const;

 private:
  App() = default;
  bool runOnLoop(std::function<void(tolvan::Tolvan&)> f, std::chrono::milliseconds limit);

  std::optional<quorletest::TempDir> dir_;
  std::string configPath_;
  std::unique_ptr<uiterm::MemoryScreen> screen_;
  std::shared_ptr<tolvan::Tolvan> app_;
  uiterm::CommandQueue commands_;
  mutable std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::jthread loop_;
};

}  // namespace tolvantest

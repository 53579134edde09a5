#include "uiterm/ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "uiterm/label.h"
#include "uiterm/memory_screen.h"
#include "uiterm/testing/test_support.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/tree.h"

namespace uiterm {
namespace {

using ::testing::ElementsAre;
using testing::Grid;
using ::testing::IsEmpty;
using testing::Log;
using testing::RecordingView;

TEST(UiTest, AddAndSetBounds) {
  Grid g;
  Log log;
  RecordingView a("a", log), b("b", log);
  ASSERT_TRUE(g.ui.Add("x", a).has_value());
  auto dup = g.ui.Add("x", b);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), &ErrViewExists);
  EXPECT_EQ(dup.error()->Text(), "view already exists");
  auto missing = g.ui.SetBounds("nope", 0, 0, 1, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), &ErrViewMissing);
  EXPECT_EQ(missing.error()->Text(), "view does not exist");
  ASSERT_TRUE(g.ui.SetBounds("x", 1, 2, 3, 4).has_value());
  // The first view stays under the name; adding draws nothing.
  EXPECT_THAT(log.Get(), ElementsAre("a.init", "a.bounds 1,2,3,4"));
  EXPECT_EQ(g.screen.FlushCount(), 0);
}

TEST(UiTest, SetActive) {
  Grid g;
  Log log;
  RecordingView a("a", log), b("b", log);
  g.ui.Add("a", a);
  g.ui.Add("b", b);
  log.Take();
  EXPECT_EQ(g.ui.Active(), "");  // none yet: an empty name, not a failure
  g.ui.SetActive("a");
  EXPECT_EQ(g.ui.Active(), "a");
  g.ui.SetActive("a");
  g.ui.SetActive("b");
  g.ui.SetActive("missing");
  EXPECT_EQ(g.ui.Active(), "");
  g.ui.SetActive("missing");
  EXPECT_THAT(log.Get(),
              ElementsAre("a.active", "a.inactive", "a.active", "a.inactive", "b.active", "b.inactive"));
}

// How a terminal event becomes a character for the active view or a key for
// the listeners and the view.
TEST(UiTest, KeyDecoding) {
  struct Case {
    uint32_t ch;
    uint16_t key;
    uint8_t mod;
    std::string expect;  // what the active view sees
  };
  const Case cases[] = {
      {'a', 0, 0, "v.char 97"},       {U'é', 0, 0, "v.char 233"}, {0, 0xFFFF, 0, "v.key 65535"},  // F1
      {0, 0xFFFF, 1, "v.key 131071"},                                                             // Alt+F1
      {0, 13, 0, "v.key 13"},                                                                     // Enter
      {0, 32, 0, "v.key 32"},          // the space bar comes as a key
      {0, 0, 0, "v.key 0"},            // ctrl_tilde
      {'a', 0, 1, "v.key 65633"},      // Alt+a
      {'A', 0, 1, "v.key 65601"},      // Alt+A, a value without a name
      {0, 127, 1, "v.key 65663"},      // Alt+Backspace on a terminal sending 127
      {0, 0xFFEB, 1, "v.key 131051"},  // Alt+arrow_left
  };
  for (const auto& c : cases) {
    Grid g;
    Log log;
    RecordingView v("v", log);
    g.ui.Add("v", v);
    g.ui.SetActive("v");
    std::vector<uint32_t> heard;
    for (Key k : AllKeys()) g.ui.AddKeyListener([&heard](Ui&, Key k) { heard.push_back(k.value); }, k);
    g.ui.AddKeyListener([&heard](Ui&, Key k) { heard.push_back(k.value); }, Key{65601});
    g.ui.AddKeyListener([&heard](Ui&, Key k) { heard.push_back(k.value); }, Key{233});
    g.ui.AddKeyListener([&heard](Ui&, Key k) { heard.push_back(k.value); }, Key{97});
    log.Take();
    g.ui.HandleEvent(Event{.type = EventType::Key, .mod = c.mod, .key = c.key, .ch = c.ch});
    EXPECT_THAT(log.Get(), ElementsAre(c.expect)) << c.ch << "/" << c.key << "/" << int(c.mod);
    if (c.expect.rfind("v.char", 0) == 0) {
      EXPECT_THAT(heard, IsEmpty()) << "a typed character reached a key listener";
    } else {
      EXPECT_THAT(heard, ElementsAre(std::stoul(c.expect.substr(6))));
    }
  }
}

TEST(UiTest, EventsWithoutActiveElementAndOtherKinds) {
  Grid g;
  Log log;
  RecordingView v("v", log);
  g.ui.Add("v", v);
  int keys = 0;
  g.ui.AddKeyListener([&](Ui&, Key) { ++keys; }, KeyF1);
  log.Take();
  g.Char('x');   // dropped
  g.Key(KeyF1);  // listeners still run
  g.ui.HandleEvent(Event{.type = EventType::Mouse, .key = 0xFFFF});
  g.ui.HandleEvent(Event{.type = EventType::Error});
  EXPECT_THAT(log.Get(), IsEmpty());
  EXPECT_EQ(keys, 1);
}

TEST(UiTest, KeyListenersRunInOrderThenTheActiveView) {
  Grid g;
  Log log;
  RecordingView input("input", log), tree("tree", log);
  g.ui.Add("input", input);
  g.ui.Add("tree", tree);
  g.ui.SetActive("input");
  g.ui.AddKeyListener([&](Ui&, Key) { log.Add("first"); }, KeyF1);
  g.ui.AddKeyListener(
      [&](Ui& ui, Key) {
        log.Add("second");
        ui.SetActive("tree");  // the key then goes to the newly active view
        ui.AddKeyListener([&](Ui&, Key) { log.Add("late"); }, KeyF1);
      },
      KeyF1);
  g.ui.AddKeyListener([&](Ui&, Key) { log.Add("unbound"); }, std::nullopt);
  g.ui.AddKeyListener([&](Ui&, Key) { log.Add("f2"); }, KeyF2);
  log.Take();
  g.Key(KeyF1);
  EXPECT_THAT(log.Take(), ElementsAre("first", "second", "input.inactive", "tree.active", "tree.key 65535"));
  g.Key(KeyF1);  // the listener added meanwhile runs from the next key on
  EXPECT_THAT(log.Take(),
              ElementsAre("first", "second", "tree.inactive", "tree.active", "late", "tree.key 65535"));
}

TEST(UiTest, CommandLinesSplitAtTheFirstSpace) {
  struct Case {
    std::string line;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"talk", {"talk:", "*:talk"}},
      {"micup 5", {"micup:5", "*:micup 5"}},
      {"micup  5 6 ", {"micup: 5 6 ", "*:micup  5 6 "}},
      {"", {"(empty):", "*:"}},
      {"* x y", {"*:x y", "*:* x y"}},
      {"unknown word", {"*:unknown word"}},
      {" lead", {"(empty):lead", "*: lead"}},
  };
  for (const auto& c : cases) {
    Grid g;
    std::vector<std::string> got;
    for (std::string w : {"talk", "micup", "", "*"}) {
      g.ui.AddCommandListener(
          [&got, w](Ui&, const std::string& t) { got.push_back((w.empty() ? "(empty)" : w) + ":" + t); }, w);
    }
    g.ui.HandleCommand(c.line);
    EXPECT_EQ(got, c.expect) << c.line;
  }
}

TEST(UiTest, CommandListenersRunInRegistrationOrder) {
  Grid g;
  std::vector<std::string> got;
  g.ui.AddCommandListener([&](Ui&, const std::string&) { got.push_back("*1"); }, "*");
  g.ui.AddCommandListener([&](Ui&, const std::string&) { got.push_back("a1"); }, "a");
  g.ui.AddCommandListener([&](Ui&, const std::string&) { got.push_back("*2"); }, "*");
  g.ui.AddCommandListener([&](Ui&, const std::string&) { got.push_back("a2"); }, "a");
  g.ui.HandleCommand("a");
  EXPECT_THAT(got, ElementsAre("a1", "a2", "*1", "*2"));
}

TEST(UiTest, RefreshClearsAndDrawsEveryElementWithOneFlush) {
  Grid g(6, 3);
  Log log;
  RecordingView a("a", log, U'A'), b("b", log, U'B');
  g.ui.Add("a", a);
  g.ui.Add("b", b);
  g.ui.SetBounds("a", 0, 0, 2, 1);
  g.ui.SetBounds("b", 0, 2, 6, 3);
  g.ui.SetClearAttributes(ColorRed, ColorBlue);
  g.screen.SetCursor(3, 1);
  log.Take();
  const int before = g.screen.FlushCount();
  g.ui.Refresh();
  EXPECT_EQ(g.screen.FlushCount(), before + 1);
  EXPECT_THAT(log.Get(), ::testing::UnorderedElementsAre("a.draw", "b.draw"));
  EXPECT_EQ(g.screen.FrontRow(0), "AA    ");
  EXPECT_EQ(g.screen.FrontRow(1), "      ");
  EXPECT_EQ(g.screen.FrontRow(2), "BBBBBB");
  EXPECT_EQ(g.screen.Front(4, 1), (Cell{U' ', ColorRed, ColorBlue}));
  EXPECT_EQ(g.screen.FrontCursor(), CursorPos{});  // hidden
}

TEST(UiTest, NestedDrawsFlushOnceAtTheOutermostEnd) {
  Grid g(10, 4);
  Label label("hello");
  Textview out;
  g.ui.Add("label", label);
  g.ui.Add("out", out);
  g.ui.SetBounds("label", 0, 0, 10, 1);
  g.ui.SetBounds("out", 0, 1, 10, 4);
  int flushes = g.screen.FlushCount();
  g.ui.beginDraw();
  out.AddLine("one");
  out.AddLine("two");
  label.SetText("bye");
  g.ui.Refresh();
  EXPECT_EQ(g.screen.FlushCount(), flushes) << "flushed inside an outer draw";
  g.ui.endDraw();
  EXPECT_EQ(g.screen.FlushCount(), flushes + 1);
  EXPECT_EQ(g.screen.FrontRow(0), "bye       ");
  EXPECT_EQ(g.screen.FrontRow(2), "two       ");

  // A tree drawn for the first time rebuilds inside its own draw.
  struct Item : TreeItem {
    std::string String() const override { return "item"; }
    std::pair<Attribute, Attribute> TreeItemStyle(Attribute fg, Attribute bg, bool) const override {
      return {fg, bg};
    }
  };
  Tree tree;
  int generated = 0;
  tree.SetGenerator([&](const TreeItemPtr& p) -> std::vector<TreeItemPtr> {
    ++generated;
    if (p) return {};
    return {std::make_shared<Item>()};
  });
  g.ui.Add("tree", tree);
  flushes = g.screen.FlushCount();
  g.ui.SetBounds("tree", 0, 3, 10, 4);
  EXPECT_EQ(generated, 2);
  EXPECT_EQ(g.screen.FlushCount(), flushes + 1);
  EXPECT_EQ(g.screen.FrontRow(3), "item      ");
}

TEST(UiTest, RefreshDoesNothingWhileTheTerminalIsInactive) {
  MemoryScreen screen(4, 2);
  Ui ui(nullptr, screen);
  Log log;
  RecordingView v("v", log);
  ui.Add("v", v);
  log.Take();
  ui.Refresh();
  ui.Close();  // before Run: nothing to close
  EXPECT_THAT(log.Get(), IsEmpty());
  EXPECT_EQ(screen.FlushCount(), 0);
  EXPECT_EQ(ui.Size(), std::make_pair(0, 0));
}

// Draws from other threads while keys are handled: each outermost draw
// flushes exactly once, and no draw is lost. Run under TSan in CI.
TEST(UiTest, DrawsFromOtherThreads) {
  Grid g(30, 10);
  Label status("status");
  Textbox input;
  Textview out;
  g.ui.Add("status", status);
  g.ui.Add("input", input);
  g.ui.Add("out", out);
  g.ui.SetBounds("status", 0, 0, 30, 1);
  g.ui.SetBounds("out", 0, 1, 30, 9);
  g.ui.SetBounds("input", 0, 9, 30, 10);
  g.ui.SetActive("input");
  const int before = g.screen.FlushCount();
  constexpr int kN = 300;
  std::jthread lines([&] {
    for (int i = 0; i < kN; ++i) out.AddLine("line " + std::to_string(i));
  });
  std::jthread refresher([&] {
    for (int i = 0; i < kN; ++i) {
      status.SetText("status " + std::to_string(i));
      g.ui.Refresh();
    }
  });
  for (int i = 0; i < kN; ++i) g.Char(U'a' + static_cast<char32_t>(i % 26));
  lines.join();
  refresher.join();
  EXPECT_EQ(g.screen.FlushCount(), before + 3 * kN);
  EXPECT_EQ(out.LineCount(), static_cast<size_t>(kN));
  EXPECT_EQ(input.Text().size(), static_cast<size_t>(kN));
  g.ui.Refresh();
  EXPECT_EQ(g.screen.FrontRow(8).substr(0, 8), "line 299");
  EXPECT_EQ(g.screen.FrontRow(0).substr(0, 10), "status 299");
}

// --- The loop -----------------------------------------------------------

constexpr uint16_t kMarker = 0xFFE6;  // a key code without a name

class RecordingManager : public UiManager {
 public:
  explicit RecordingManager(Log& log) : log_(log) {}
  std::function<void(Ui&)> onInit;
  std::function<void(Ui&)> onDone;
  std::function<void(Ui&, int, int)> onResize;
  void OnUiInitialize(Ui& ui) override {
    log_.Add("init");
    // Marks the point where everything injected before it was handled.
    ui.AddKeyListener([this](Ui&, Key) { log_.Add("marker " + std::to_string(++markers_)); }, Key{kMarker});
    if (onInit) onInit(ui);
  }
  void OnUiDoneInitialize(Ui& ui) override {
    log_.Add("done");
    if (onDone) onDone(ui);
  }
  void OnUiResize(Ui& ui, int w, int h) override {
    log_.Add("resize " + std::to_string(w) + "x" + std::to_string(h));
    if (onResize) onResize(ui, w, h);
  }

 private:
  Log& log_;
  int markers_ = 0;
};

struct Loop {
  explicit Loop(int w = 20, int h = 5) : screen(w, h), manager(log), ui(&manager, screen) {}
  void Start() {
    runner = std::jthread([this] {
      ui.Run(&cmds);
      log.Add("run returned");
    });
  }
  // Waits until everything injected so far has been handled.
  bool Sync() {
    screen.InjectKey(kMarker);
    return log.WaitFor("marker " + std::to_string(++markers));
  }
  MemoryScreen screen;
  Log log;
  RecordingManager manager;
  Ui ui;
  CommandQueue cmds;
  std::jthread runner;
  int markers = 0;
};

TEST(UiLoopTest, StartUpResizeAndClose) {
  Loop l(20, 5);
  Log& log = l.log;
  Label label("x"), other("y");
  l.manager.onInit = [&](Ui& ui) {
    ui.Add("label", label);
    ui.Add("other", other);
  };
  // The layout: each SetBounds draws its view.
  l.manager.onResize = [&](Ui& ui, int w, int h) {
    ui.SetBounds("label", 0, 0, w, 1);
    ui.SetBounds("other", 0, h - 1, w, h);
  };
  l.Start();
  ASSERT_TRUE(l.Sync());
  EXPECT_THAT(log.Take(), ElementsAre("init", "done", "resize 20x5", "marker 1"));
  EXPECT_TRUE(l.screen.IsActive());
  EXPECT_EQ(l.screen.FrontRow(0), "x                   ");

  const int flushes = l.screen.FlushCount();
  l.screen.InjectResize(30, 4);
  ASSERT_TRUE(l.Sync());
  EXPECT_THAT(log.Take(), ElementsAre("resize 30x4", "marker 2"));
  EXPECT_EQ(l.screen.FlushCount(), flushes + 1);  // laid out and redrawn, one flush
  EXPECT_EQ(l.ui.Size(), std::make_pair(30, 4));
  EXPECT_EQ(l.screen.FrontRow(3), "y" + std::string(29, ' '));

  std::thread([&] { l.ui.Close(); }).join();  // from any thread
  ASSERT_TRUE(log.WaitFor("run returned"));
  EXPECT_FALSE(l.screen.IsActive());
  EXPECT_EQ(l.screen.ShutdownCount(), 1);
  l.ui.Close();  // after the loop: nothing happens
}

// The loop can run again after it ended, also when the poller was left
// holding an event nobody took.
TEST(UiLoopTest, RunsAgainAfterClose) {
  Loop l;
  std::atomic<bool> first{true};
  constexpr size_t kKeys = 20;
  l.manager.onInit = [&](Ui& ui) {
    if (!first) return;
    ui.AddKeyListener(
        [&, closed = false](Ui& ui, Key) mutable {
          if (closed || !first) return;
          closed = true;
          ui.Close();
          // Hold the loop until the poller has fetched the next key and
          // waits to hand it over; it still does when the loop ends.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (l.screen.PendingEvents() > kKeys - 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
          }
        },
        KeyF2);
  };
  l.Start();
  ASSERT_TRUE(l.Sync());
  for (size_t i = 0; i < kKeys; ++i) l.screen.InjectKey(static_cast<uint16_t>(KeyF2.value));
  ASSERT_TRUE(l.log.WaitFor("run returned"));
  l.runner.join();
  l.log.Take();
  first = false;
  l.Start();
  ASSERT_TRUE(l.log.WaitFor("init"));
  // Whatever the first loop left behind, the second one handles new input.
  l.ui.AddKeyListener([&](Ui&, Key) { l.log.Add("f3"); }, KeyF3);
  l.screen.InjectKey(static_cast<uint16_t>(KeyF3.value));
  EXPECT_TRUE(l.log.WaitFor("f3"));
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
  EXPECT_EQ(l.screen.InitCount(), 2);
  EXPECT_EQ(l.screen.ShutdownCount(), 2);
}

TEST(UiLoopTest, RunDoesNothingWhenInitFailsOrTheTerminalIsActive) {
  {
    Loop l;
    l.screen.FailInit(true);
    l.ui.Run(&l.cmds);
    EXPECT_THAT(l.log.Get(), IsEmpty());
    EXPECT_EQ(l.screen.ShutdownCount(), 0);
  }
  {
    Loop l;
    l.screen.Init();
    l.ui.Run(&l.cmds);
    EXPECT_THAT(l.log.Get(), IsEmpty());
    EXPECT_TRUE(l.screen.IsActive());  // still the earlier owner's
  }
}

TEST(UiLoopTest, TerminalIsRestoredWhenACallbackThrows) {
  Loop l;
  l.manager.onDone = [](Ui&) { throw std::runtime_error("boom"); };
  EXPECT_THROW(l.ui.Run(&l.cmds), std::runtime_error);
  EXPECT_FALSE(l.screen.IsActive());
  EXPECT_EQ(l.screen.ShutdownCount(), 1);
}

TEST(UiLoopTest, CloseBeforeRunHasNoEffect) {
  Loop l;
  l.ui.Close();
  l.Start();
  ASSERT_TRUE(l.Sync());  // still running: the early Close was not kept
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

// With the loop busy, requests pile up; past the tenth a Close must still
// return at once rather than wait for a loop that may never take it.
TEST(UiLoopTest, CloseNeverBlocksItsCaller) {
  Loop l;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  l.manager.onInit = [&](Ui& ui) { ui.AddKeyListener([released](Ui&, Key) { released.wait(); }, KeyF5); };
  l.Start();
  ASSERT_TRUE(l.Sync());
  l.screen.InjectKey(static_cast<uint16_t>(KeyF5.value));  // the loop now sits in the listener
  auto closer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3 * CloseQueueSize; ++i) l.ui.Close();
  });
  EXPECT_EQ(closer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

TEST(UiLoopTest, CommandsFromTheCallersQueue) {
  Loop l;
  l.manager.onInit = [&](Ui& ui) {
    ui.AddCommandListener([&](Ui&, const std::string& t) { l.log.Add("micup(" + t + ")"); }, "micup");
    ui.AddCommandListener([&](Ui&, const std::string& t) { l.log.Add("*(" + t + ")"); }, "*");
  };
  l.Start();
  ASSERT_TRUE(l.Sync());
  l.log.Take();
  EXPECT_TRUE(l.cmds.Send("micup 5"));  // returns once the loop took it
  EXPECT_TRUE(l.cmds.Send("exit"));
  ASSERT_TRUE(l.log.WaitFor("*(exit)"));
  EXPECT_THAT(l.log.Get(), ElementsAre("micup(5)", "*(micup 5)", "*(exit)"));
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

// --- Work posted to the loop -------------------------------------------

// Work posted before Run and by every start-up callback waits for the loop
// proper, then runs in the order posted, on the loop's thread.
TEST(UiLoopTest, PostedWorkWaitsForTheLoopAndRunsInOrder) {
  Loop l(20, 5);
  std::atomic<std::thread::id> loopThread{};
  std::atomic<int> onOtherThreads{0};
  auto post = [&](Ui& ui, std::string what) {
    ui.Post([&, what](Ui&) {
      if (std::this_thread::get_id() != loopThread.load()) ++onOtherThreads;
      l.log.Add(what);
    });
  };
  post(l.ui, "before run");
  bool startUpResize = true;
  l.manager.onInit = [&](Ui& ui) {
    loopThread = std::this_thread::get_id();
    post(ui, "from init");
  };
  l.manager.onDone = [&](Ui& ui) { post(ui, "from done"); };
  l.manager.onResize = [&](Ui& ui, int, int) {
    if (std::exchange(startUpResize, false)) post(ui, "from first layout");
  };
  l.Start();
  ASSERT_TRUE(l.log.WaitFor("from first layout"));
  EXPECT_THAT(l.log.Take(), ElementsAre("init", "done", "resize 20x5", "before run", "from init", "from done",
                                        "from first layout"));
  EXPECT_EQ(onOtherThreads.load(), 0);
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

// Posts pile up behind a piece of work that keeps the loop busy; once it
// is free they run in order but take turns with the key that waited too, so
// a flood of posts does not hold up the keyboard. Commands keep their own
// order among them.
TEST(UiLoopTest, PostedWorkTakesTurnsWithKeysAndCommands) {
  Loop l;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  l.manager.onInit = [&](Ui& ui) {
    ui.AddKeyListener([&](Ui&, Key) { l.log.Add("key"); }, KeyF6);
    ui.AddCommandListener([&](Ui&, const std::string& t) { l.log.Add("cmd " + t); }, "c");
  };
  l.Start();
  ASSERT_TRUE(l.Sync());
  l.log.Take();
  l.ui.Post([&, released](Ui&) {
    busy = true;
    released.wait();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!busy && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(busy);

  constexpr int kKeys = 5, kCommands = 5, kPosts = 200;
  for (int i = 0; i < kKeys; ++i) l.screen.InjectKey(static_cast<uint16_t>(KeyF6.value));
  std::jthread commands([&] {
    for (int i = 0; i < kCommands; ++i) EXPECT_TRUE(l.cmds.Send("c " + std::to_string(i)));
  });
  // Two posting threads: each one's work keeps its order.
  {
    std::jthread a([&] {
      for (int i = 0; i < kPosts; ++i) l.ui.Post([&, i](Ui&) { l.log.Add("a " + std::to_string(i)); });
    });
    std::jthread b([&] {
      for (int i = 0; i < kPosts; ++i) l.ui.Post([&, i](Ui&) { l.log.Add("b " + std::to_string(i)); });
    });
  }
  // The poller has fetched the first key; the pause lets it finish handing
  // it over (not observable from here) before the loop gets free.
  while (l.screen.PendingEvents() > static_cast<size_t>(kKeys - 1) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  commands.join();
  ASSERT_TRUE(l.Sync());
  ASSERT_TRUE(l.log.WaitFor("a " + std::to_string(kPosts - 1)));
  ASSERT_TRUE(l.log.WaitFor("b " + std::to_string(kPosts - 1)));
  const std::vector<std::string> got = l.log.Take();

  std::vector<std::string> as, bs, cmds;
  int keys = 0;
  size_t firstKey = got.size(), lastPost = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& e = got[i];
    if (e == "key") {
      ++keys;
      firstKey = std::min(firstKey, i);
    } else if (e.starts_with("cmd ")) {
      cmds.push_back(e);
    } else if (e.starts_with("a ")) {
      as.push_back(e);
      lastPost = i;
    } else if (e.starts_with("b ")) {
      bs.push_back(e);
      lastPost = i;
    }
  }
  EXPECT_EQ(keys, kKeys);
  ASSERT_EQ(as.size(), static_cast<size_t>(kPosts));
  ASSERT_EQ(bs.size(), static_cast<size_t>(kPosts));
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_EQ(as[static_cast<size_t>(i)], "a " + std::to_string(i));
    EXPECT_EQ(bs[static_cast<size_t>(i)], "b " + std::to_string(i));
  }
  ASSERT_EQ(cmds.size(), static_cast<size_t>(kCommands));
  for (int i = 0; i < kCommands; ++i) EXPECT_EQ(cmds[static_cast<size_t>(i)], "cmd " + std::to_string(i));
  EXPECT_LT(firstKey, lastPost) << "the posts ran before the key that waited with them";
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

// Work posted from any callback of the loop runs after that callback has
// returned, never inside it, also when the poster holds the toolkit lock.
TEST(UiLoopTest, WorkPostedFromCallbacksRunsAfterThem) {
  Loop l(20, 5);
  bool started = false;
  l.manager.onInit = [&](Ui& ui) {
    ui.AddKeyListener(
        [&](Ui& ui, Key) {
          ui.Post([&](Ui&) { l.log.Add("posted by key"); });
          l.log.Add("key returns");
        },
        KeyF2);
    ui.AddCommandListener(
        [&](Ui& ui, const std::string&) {
          auto lk = ui.Lock();
          ui.Post([&](Ui&) { l.log.Add("posted by command"); });
          l.log.Add("command returns");
        },
        "go");
  };
  l.manager.onResize = [&](Ui& ui, int w, int h) {
    if (!started) return;
    ui.Post([&, w, h](Ui&) { l.log.Add("posted by resize " + std::to_string(w) + "x" + std::to_string(h)); });
    l.log.Add("resize returns");
  };
  l.Start();
  ASSERT_TRUE(l.Sync());
  started = true;  // the loop is past its start-up; read by the loop only from here on
  l.log.Take();

  l.screen.InjectKey(static_cast<uint16_t>(KeyF2.value));
  ASSERT_TRUE(l.log.WaitFor("posted by key"));
  EXPECT_THAT(l.log.Take(), ElementsAre("key returns", "posted by key"));

  ASSERT_TRUE(l.cmds.Send("go"));
  ASSERT_TRUE(l.log.WaitFor("posted by command"));
  EXPECT_THAT(l.log.Take(), ElementsAre("command returns", "posted by command"));

  l.screen.InjectResize(25, 6);
  ASSERT_TRUE(l.log.WaitFor("posted by resize 25x6"));
  EXPECT_THAT(l.log.Take(), ElementsAre("resize 25x6", "resize returns", "posted by resize 25x6"));

  // Posted work posting more: each piece after the one before it.
  l.ui.Post([&](Ui& ui) {
    ui.Post([&](Ui& ui) {
      ui.Post([&](Ui&) { l.log.Add("third"); });
      l.log.Add("second returns");
    });
    l.log.Add("first returns");
  });
  ASSERT_TRUE(l.log.WaitFor("third"));
  EXPECT_THAT(l.log.Take(), ElementsAre("first returns", "second returns", "third"));
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

// The start-up waits for another thread (as the first dial waits for the
// read task), and that thread posts: the post must return at once, and the
// work runs once the start-up is over.
TEST(UiLoopTest, StartUpMayWaitForAThreadThatPosts) {
  Loop l;
  bool returned = false;
  l.manager.onDone = [&](Ui& ui) {
    auto other = std::async(std::launch::async, [&] {
      ui.Post([&](Ui&) { l.log.Add("posted while the start-up waited"); });
      ui.Post([&](Ui& ui) { ui.Close(); });
    });
    returned = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    l.log.Add("start-up ends");
  };
  l.Start();
  ASSERT_TRUE(l.log.WaitFor("run returned"));
  EXPECT_TRUE(returned) << "Post blocked while the loop's thread waited";
  EXPECT_THAT(l.log.Get(), ElementsAre("init", "done", "start-up ends", "resize 20x5",
                                       "posted while the start-up waited", "run returned"));
}

// Once the loop has ended, posted work is dropped at once: the caller does
// not wait, the work never runs (not even in a later Run) and what it holds
// is let go. Work still queued when the loop ends is let go as well.
TEST(UiLoopTest, WorkPostedAfterTheLoopEndedIsDropped) {
  Loop l;
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> busy{false};
  bool first = true;
  l.manager.onInit = [&](Ui& ui) {
    if (!std::exchange(first, false)) return;
    ui.AddKeyListener(
        [&, released](Ui&, Key) {
          busy = true;
          released.wait();
        },
        KeyF5);
  };
  l.Start();
  ASSERT_TRUE(l.Sync());
  l.screen.InjectKey(static_cast<uint16_t>(KeyF5.value));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!busy && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(busy);
  // Queued behind a close request: the loop ends with most of them waiting.
  constexpr int kQueued = 1000;
  l.ui.Close();
  for (int i = 0; i < kQueued; ++i) l.ui.Post([token, &ran](Ui&) { ++ran; });
  release.set_value();
  ASSERT_TRUE(l.log.WaitFor("run returned"));
  l.runner.join();
  EXPECT_LT(ran.load(), kQueued);
  EXPECT_EQ(token.use_count(), 1) << "work left queued after the loop ended is still held";

  const int ranBefore = ran.load();
  auto poster = std::async(std::launch::async, [&] {
    l.ui.Post([token, &ran](Ui&) { ran += 1000000; });
    l.ui.Post([&](Ui&) { l.log.Add("between runs"); });
  });
  ASSERT_EQ(poster.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Post blocked";
  EXPECT_EQ(token.use_count(), 1);

  // A second run takes new posts, and nothing from between the runs.
  l.log.Take();
  l.Start();
  ASSERT_TRUE(l.log.WaitFor("init"));
  l.ui.Post([&](Ui&) { l.log.Add("second run"); });
  ASSERT_TRUE(l.log.WaitFor("second run"));
  l.ui.Close();
  ASSERT_TRUE(l.log.WaitFor("run returned"));
  EXPECT_EQ(ran.load(), ranBefore);
  for (const auto& e : l.log.Get()) EXPECT_NE(e, "between runs");

  // A Run that cannot start the terminal drops what waits, too.
  Loop failed;
  failed.ui.Post([token](Ui&) {});
  EXPECT_EQ(token.use_count(), 2);
  failed.screen.FailInit(true);
  failed.ui.Run(&failed.cmds);
  EXPECT_EQ(token.use_count(), 1);
}

// The start-up inside Run waits for another thread (the dial waits for the
// read task's OnConnect), and that thread draws and changes the screen. The
// loop must hold nothing the other thread needs.
TEST(UiLoopTest, StartUpMayWaitForAThreadThatDraws) {
  Loop l(30, 6);
  Label status(" Idle ");
  Textbox input;
  Textview out;
  l.manager.onInit = [&](Ui& ui) {
    ui.Add("status", status);
    ui.Add("input", input);
    ui.Add("out", out);
    ui.SetBounds("status", 0, 0, 30, 1);
    ui.SetBounds("out", 0, 1, 30, 5);
    ui.SetBounds("input", 0, 5, 30, 6);
  };
  bool finished = false;
  l.manager.onDone = [&](Ui& ui) {
    auto connect = std::async(std::launch::async, [&] {
      out.AddLine("[10:00:00] Connected");
      status.SetText(" Connected ");
      ui.SetActive("input");
      ui.Refresh();
      return ui.Active();
    });
    finished = connect.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (finished) l.log.Add("connected as " + connect.get());
  };
  l.screen.InjectChar(U'h');  // typed while the start-up runs: waits for the loop
  l.Start();
  ASSERT_TRUE(l.Sync());
  EXPECT_TRUE(finished) << "the other thread could not draw during the start-up";
  EXPECT_TRUE(l.log.WaitFor("connected as input"));
  EXPECT_EQ(input.Text(), "h");
  EXPECT_EQ(l.screen.FrontRow(1).substr(0, 21), "[10:00:00] Connected ");
  EXPECT_EQ(l.screen.FrontRow(0).substr(0, 11), " Connected ");
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

// Keys typed on the loop while another thread draws: TSan's case.
TEST(UiLoopTest, LoopAndAnotherThreadDrawTogether) {
  Loop l(30, 6);
  Textbox input;
  Textview out;
  l.manager.onInit = [&](Ui& ui) {
    ui.Add("input", input);
    ui.Add("out", out);
    ui.SetBounds("out", 0, 0, 30, 5);
    ui.SetBounds("input", 0, 5, 30, 6);
    ui.SetActive("input");
  };
  l.Start();
  ASSERT_TRUE(l.Sync());
  std::jthread reader([&] {
    for (int i = 0; i < 200; ++i) {
      out.AddLine("msg " + std::to_string(i));
      if (i % 20 == 0) l.ui.Refresh();
    }
  });
  for (int i = 0; i < 200; ++i) l.screen.InjectChar(U'x');
  l.screen.InjectKey(static_cast<uint16_t>(KeyEnter.value));
  reader.join();
  ASSERT_TRUE(l.Sync());
  EXPECT_EQ(input.Text(), "");
  EXPECT_EQ(out.LineCount(), 200u);
  EXPECT_EQ(l.screen.FrontRow(4).substr(0, 7), "msg 199");
  l.ui.Close();
  EXPECT_TRUE(l.log.WaitFor("run returned"));
}

}  // namespace
}  // namespace uiterm

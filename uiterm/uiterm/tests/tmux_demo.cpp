// A small program on the real loop and libtermbox, driven by the tmux test:
// a status label, a text view, a tree, and an input line with its prompt.
//
//   Tab     switch between the input line and the tree
//   Enter   the typed line to the output ("/tree NAME": NAME into the tree)
//   ctrl_q  close
// Every named key shows its name on the status line.

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "uiterm/keys.h"
#include "uiterm/label.h"
#include "uiterm/termbox_screen.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/tree.h"
#include "uiterm/ui.h"
#include "uiterm/utf8.h"

namespace {

using namespace uiterm;

// A tree item that holds its own children, so the whole hierarchy is fixed once the constructor of
// Demo has built it.
class Node : public TreeItem {
 public:
  Node(std::string name, std::vector<TreeItemPtr> children)
      : name_(std::move(name)), children_(std::move(children)) {}
  std::string String() const override { return name_; }
  // The active line is drawn in reverse video by swapping the two colours.
  std::pair<Attribute, Attribute> TreeItemStyle(Attribute fg, Attribute bg, bool active) const override {
    return active ? std::pair{bg, fg} : std::pair{fg, bg};
  }
  const std::vector<TreeItemPtr>& Children() const { return children_; }

 private:
  std::string name_;
  std::vector<TreeItemPtr> children_;
};

TreeItemPtr leaf(std::string n) { return std::make_shared<Node>(std::move(n), std::vector<TreeItemPtr>{}); }

class Demo : public UiManager {
 public:
  Demo() {
    root_ = std::make_shared<Node>(
        "Root", std::vector<TreeItemPtr>{
                    std::make_shared<Node>("Lobby", std::vector{leaf("alice"), leaf("bob")}), leaf("Games")});
  }

  void OnUiInitialize(Ui& ui) override {
    status_.SetText("ready");
    input_.SetInput([this](Ui&, Textbox&, const std::string& text) {
      // "/tree NAME" puts NAME in the tree, under Root.
      if (text.starts_with("/tree ")) {
        extra_.push_back(leaf(text.substr(6)));
        tree_.Rebuild();
        return;
      }
      out_.AddLine("[12:00:00] you: " + text);
    });
    tree_.SetGenerator([this](const TreeItemPtr& item) -> std::vector<TreeItemPtr> {
      if (!item) return {root_};
      if (item == root_) {
        auto all = static_cast<const Node&>(*item).Children();
        all.insert(all.end(), extra_.begin(), extra_.end());
        return all;
      }
      return static_cast<const Node&>(*item).Children();
    });
    tree_.SetKeyListener([this](Ui& ui, Tree&, const TreeItemPtr& item, Key key) {
      if (key == KeyEnter) {
        status_.SetText("picked " + item->String());
        ui.Refresh();
      }
    });
    tree_.SetCharacterListener([this](Ui& ui, Tree&, const TreeItemPtr& item, char32_t c) {
      std::string typed;
      AppendRune(typed, c);
      status_.SetText("char " + typed + " on " + item->String());
      ui.Refresh();
    });
    ui.Add("status", status_);
    ui.Add("out", out_);
    ui.Add("tree", tree_);
    ui.Add("size", size_);
    ui.Add("prompt", prompt_);
    ui.Add("input", input_);
    for (Key k : AllKeys()) {
      ui.AddKeyListener(
          [this](Ui& ui, Key k) {
            status_.SetText("key " + k.String());
            ui.Refresh();
          },
          k);
    }
    ui.AddKeyListener(
        [this](Ui& ui, Key) {
          ui.SetActive(ui.Active() == "input" ? "tree" : "input");
          const auto [w, h] = ui.Size();
          OnUiResize(ui, w, h);
          ui.Refresh();
        },
        KeyTab);
    ui.AddKeyListener([](Ui& ui, Key) { ui.Close(); }, KeyCtrlQ);
    ui.SetActive("input");
    tree_.Rebuild();
  }

  void OnUiDoneInitialize(Ui&) override {
    // Text from other people may carry control sequences.
    out_.AddLine("[12:00:00] evil: \x1b]0;pwned\x07\x1b[2Jgotcha");
    // As the dial does: wait for another thread that draws.
    auto other = std::async(std::launch::async, [this] { out_.AddLine("[12:00:01] from another thread"); });
    // This blocks the thread that is inside Run until the other one has drawn, so it would hang if
    // the toolkit held a lock the drawing needs during this callback.
    other.wait();
  }

  void OnUiResize(Ui& ui, int w, int h) override {
    const bool tree = ui.Active() == "tree";
    // Bounds exclude their end row. At 80x24 main is 21: the text view or the tree spans 1 to 22
    // and so fills rows 1 to 21, while the other spans 1 to 1 and has no rows. The size label
    // takes row 22, the prompt and input row 23.
    const int main = h - 3;
    ui.SetBounds("status", 0, 0, w, 1);
    ui.SetBounds("out", 0, 1, w, tree ? 1 : main + 1);
    ui.SetBounds("tree", 0, 1, w, tree ? main + 1 : 1);
    size_.SetText("size " + std::to_string(w) + "x" + std::to_string(h));
    ui.SetBounds("size", 0, h - 2, w, h - 1);
    // Two columns fit the "> " prompt, and the input starts at column 2.
    ui.SetBounds("prompt", 0, h - 1, 2, h);
    ui.SetBounds("input", 2, h - 1, w, h);
  }

 private:
  TreeItemPtr root_;
  std::vector<TreeItemPtr> extra_;
  Label status_{"", ColorBlack, ColorWhite};
  Textview out_;
  Tree tree_;
  Label size_;
  Label prompt_{"> "};
  Textbox input_;
};

// Compares field by field, because a memcmp of the whole struct would also cover padding.
bool sameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

int main() {
  std::printf("demo: before run\n");
  std::fflush(stdout);
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  {
    // The inner scope destroys ui before the demo and screen it was given, and all of them before
    // the terminal settings are read again.
    TermboxScreen screen;
    Demo demo;
    Ui ui(&demo, screen);
    CommandQueue cmds;
    // Blocks until the ctrl_q listener calls Close.
    ui.Run(&cmds);
  }
  termios after{};
  tcgetattr(STDIN_FILENO, &after);
  std::printf("demo: after run, terminal restored: %s\n", sameTermios(before, after) ? "yes" : "no");
  std::fflush(stdout);
  // Stay so that the test can look at the screen; the test kills the server.
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}

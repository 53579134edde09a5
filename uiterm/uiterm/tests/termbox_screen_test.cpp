// The termbox backend on a pseudo-terminal: what reaches the terminal, and
// what the terminal's bytes become.

#include "uiterm/termbox_screen.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "uiterm/label.h"
#include "uiterm/textbox.h"
#include "uiterm/textview.h"
#include "uiterm/tree.h"
#include "uiterm/ui.h"
#include "uiterm/utf8.h"

namespace uiterm {
namespace {

// A pty whose master side is read continuously into a buffer.
class Pty {
 public:
  Pty(int cols, int rows) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    path_ = ptsname(master_);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // keeps the pty open throughout
    EXPECT_GE(slave_, 0);
    Resize(cols, rows);
    reader_ = std::jthread([this](std::stop_token st) {
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Pty() {
    reader_.request_stop();
    reader_.join();
    close(slave_);
    close(master_);
  }
  void Resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(slave_, TIOCSWINSZ, &ws);
  }
  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything the terminal received so far, once output has been quiet.
  std::string Output() {
    std::string last;
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lk(mu_);
      if (out_ == last && !out_.empty()) break;
      last = out_;
    }
    std::lock_guard lk(mu_);
    return std::exchange(out_, {});
  }
  const std::string& Path() const { return path_; }
  int Slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::mutex mu_;
  std::string out_;
  std::jthread reader_;
};

class TermboxTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TERM", "xterm", 1); }
};

class Named : public TreeItem {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string String() const override { return n_; }
  std::pair<Attribute, Attribute> TreeItemStyle(Attribute fg, Attribute bg, bool) const override {
    return {fg, bg};
  }

 private:
  std::string n_;
};

// Control sequences a hostile chat message, user name or channel name could
// carry.
const std::vector<std::string>& Payloads() {
  static const std::vector<std::string> p = {
      "\x1b[2J\x1b[Hclear",          // CSI: erase and home
      "\x1b[6n",                     // CSI: asks the terminal to type a reply
      "\x1b[31mred\x1b[0m",          // CSI: colours
      "\x1b]0;owned title\x07",      // OSC: window title, BEL-terminated
      "\x1b]2;title\x1b\\",          // OSC with ST
      "\x1b]52;c;cm0gLXJmIH4=\x07",  // OSC 52: write the clipboard
      "\x1bP1$r0m\x1b\\",            // DCS
      "\x1bPq#0;2;0;0;0\x1b\\",      // DCS sixel
      "\xc2\x9b"
      "2J",  // 8-bit CSI as UTF-8 (U+009B)
      "\xc2\x9d"
      "0;t\xc2\x9c",  // 8-bit OSC and ST
      "\xc2\x90"
      "1$r\xc2\x9c",  // 8-bit DCS
      "\x9b"
      "2J \x9d"
      "0;x",  // raw C1 bytes
      "\x1b"
      "c",  // full reset
      "a\x08\x08"
      "b\rc\nd\x0b\x0c",  // cursor-moving C0 controls
      "\x0e"
      "shift\x0f"
      "\x07\x7f",  // charset shifts, BEL, DEL
      std::string("nul\0x", 5),
  };
  return p;
}

struct Drawn {
  std::string bytes;
  // Every escape sequence the terminal got, cursor positions folded into
  // one token (they depend on which cells changed), with their counts.
  std::map<std::string, int> sequences;
  int otherControls = 0;  // C0 and DEL bytes that start no escape sequence
};

void Tokenise(Drawn& d) {
  const std::string& b = d.bytes;
  for (size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c != 0x1b) {
      if (c < 0x20 || c == 0x7f) ++d.otherControls;
      continue;
    }
    size_t j = i + 1;
    if (j < b.size() && b[j] == '[') {
      ++j;
      while (j < b.size() && (std::isdigit(static_cast<unsigned char>(b[j])) || b[j] == ';' || b[j] == '?'))
        ++j;
      ++j;  // the final byte
    } else if (j < b.size() && (b[j] == '(' || b[j] == ')')) {
      j += 2;
    } else {
      ++j;
    }
    std::string seq = b.substr(i, j - i);
    if (seq.size() > 3 && seq.back() == 'H' && seq.find(';') != std::string::npos) seq = "<position>";
    ++d.sequences[seq];
    i = j - 1;
  }
}

// Draws every payload through every view and returns what the terminal got.
Drawn DrawThroughAllViews(const std::vector<std::string>& texts) {
  Pty pty(40, 12);
  TermboxScreen screen(pty.Path());
  Ui ui(nullptr, screen);
  Label status;
  Textbox input;
  Textview out;
  Tree tree;
  std::vector<TreeItemPtr> items;
  for (const auto& t : texts) items.push_back(std::make_shared<Named>(t));
  tree.SetGenerator([&](const TreeItemPtr& p) { return p ? std::vector<TreeItemPtr>{} : items; });
  EXPECT_TRUE(screen.Init());
  pty.Output();  // the set-up sequences
  ui.Add("status", status);
  ui.Add("input", input);
  ui.Add("out", out);
  ui.Add("tree", tree);
  ui.SetBounds("status", 0, 0, 40, 1);
  ui.SetBounds("out", 0, 1, 40, 6);
  ui.SetBounds("tree", 0, 6, 40, 11);
  ui.SetBounds("input", 0, 11, 40, 12);
  ui.SetActive("input");
  for (const auto& t : texts) {
    status.SetText(t);
    ui.Refresh();
    out.AddLine(t);
    size_t i = 0;
    while (i < t.size()) {
      const char32_t c = DecodeRune(t, i);
      // A terminal cannot type NUL (it arrives as the key ctrl_tilde).
      ui.HandleEvent(Event{.type = EventType::Key, .ch = c != 0 ? c : U'x'});
    }
    tree.SetActiveLine(1, true);
    tree.Rebuild();
    ui.HandleEvent(Event{.type = EventType::Key, .key = static_cast<uint16_t>(KeyCtrlC.value)});
  }
  Drawn d;
  d.bytes = pty.Output();
  screen.Shutdown();
  pty.Output();
  Tokenise(d);
  return d;
}

TEST_F(TermboxTest, TextNeverReachesTheTerminalAsControlCodes) {
  // The same screen with harmless text of the same lengths: every control
  // byte the terminal gets must be one termbox sends for that screen anyway.
  std::vector<std::string> plain;
  for (const auto& p : Payloads()) plain.push_back(std::string(RuneCount(p), 'x'));
  DrawThroughAllViews(plain);  // termbox keeps some state (the cursor's) from one session to the next
  const Drawn harmless = DrawThroughAllViews(plain);
  const Drawn hostile = DrawThroughAllViews(Payloads());
  ASSERT_FALSE(hostile.bytes.empty());
  // Apart from cursor positioning, exactly the sequences termbox sends for
  // the harmless screen: a CSI, OSC, DCS or reset from the text would add
  // to them.
  auto expected = harmless.sequences;
  auto got = hostile.sequences;
  expected.erase("<position>");
  got.erase("<position>");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(hostile.otherControls, 0);
  EXPECT_EQ(harmless.otherControls, 0);
  for (const char* seq : {"\x1b]", "\x1bP", "\x1b\\",
                          "\x1b"
                          "c",
                          "\x1b[6n", "\x1b[31mred"}) {
    EXPECT_EQ(hostile.bytes.find(seq), std::string::npos) << "raw sequence reached the terminal";
  }
  // No C1 control, in UTF-8 or as a raw byte.
  size_t i = 0;
  while (i < hostile.bytes.size()) {
    const size_t at = i;
    const char32_t c = DecodeRune(hostile.bytes, i);
    EXPECT_FALSE(c >= 0x80 && c <= 0x9F) << "C1 control at byte " << at;
    if (c == RuneError && i == at + 1) {
      ADD_FAILURE() << "invalid UTF-8 at byte " << at;
    }
  }
  // What the user sees instead.
  EXPECT_NE(hostile.bytes.find("␛"), std::string::npos);
  EXPECT_NE(hostile.bytes.find("␇"), std::string::npos);
}

TEST_F(TermboxTest, AttributesBecomeTermboxColoursAndFlags) {
  struct Case {
    Attribute a;
    uint16_t fg;
    uint16_t bg;
  };
  const Case cases[] = {
      {ColorDefault, 0x00, 0x00},
      {ColorBlack, 0x01, 0x01},
      {ColorWhite, 0x08, 0x08},
      {ColorWhite | AttrBold, 0x0108, 0x08},  // flags count in the foreground only
      {ColorRed | AttrUnderline | AttrReverse, 0x0602, 0x02},
      {AttrBold, 0x0100, 0x00},
      {0x0F, 0x00, 0x00},  // no such colour: the default
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TermboxAttribute(c.a, true), c.fg) << c.a;
    EXPECT_EQ(TermboxAttribute(c.a, false), c.bg) << c.a;
  }
  // And what the terminal gets for them.
  Pty pty(10, 2);
  TermboxScreen screen(pty.Path());
  ASSERT_TRUE(screen.Init());
  pty.Output();
  screen.SetCell(0, 0, U'A', ColorWhite | AttrBold, ColorRed | AttrBold);
  screen.SetCell(1, 0, U'B', ColorGreen | AttrUnderline, ColorBlue);
  // Rows are clipped at the edges of the screen.
  const Cell row[] = {{U'p', 0, 0}, {U'q', 0, 0}, {U'r', 0, 0}, {U's', 0, 0}};
  screen.SetRow(-2, 1, row);
  screen.SetRow(8, 1, row);
  screen.SetRow(0, 2, row);
  screen.SetRow(0, -1, row);
  screen.SetCell(10, 0, U'Z', 0, 0);
  screen.Flush();
  const std::string out = pty.Output();
  screen.Shutdown();
  for (const char* seq : {"\x1b[1m\x1b[37;41m", "\x1b[4m\x1b[32;44mB"}) {
    EXPECT_NE(out.find(seq), std::string::npos) << "missing " << seq + 1 << " in " << out;
  }
  for (const char* text : {"rs", "pq"}) EXPECT_NE(out.find(text), std::string::npos) << text << " in " << out;
  EXPECT_EQ(out.find("Z"), std::string::npos);
  EXPECT_EQ(out.find("qr"), std::string::npos);
}

// Fetches the next event the way the poller does: wait, then ask.
std::optional<Event> NextEvent(TermboxScreen& screen) {
  for (int tries = 0; tries < 50; ++tries) {
    std::stop_source stop;
    std::jthread timeout([&](std::stop_token st) {
      for (int i = 0; i < 100 && !st.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      stop.request_stop();
    });
    if (!screen.WaitForInput(stop.get_token())) return std::nullopt;
    if (auto e = screen.FetchEvent()) return e;
  }
  return std::nullopt;
}

TEST_F(TermboxTest, TerminalInputInAltMode) {
  struct Case {
    std::string bytes;
    EventType type;
    uint32_t key;  // as the Ui decodes it; 0 for a typed character
    char32_t ch;
  };
  const Case cases[] = {
      {"a", EventType::Key, 0, U'a'},
      {"\xc3\xa9", EventType::Key, 0, U'é'},
      {"\x1b"
       "a",
       EventType::Key, KeyAltA.value, 0},
      {"\x1b"
       "A",
       EventType::Key, 65601, 0},
      {"\r", EventType::Key, KeyEnter.value, 0},
      {" ", EventType::Key, KeySpace.value, 0},
      {"\x7f", EventType::Key, KeyBackspace2.value, 0},
      {"\x1b\x7f", EventType::Key, KeyAltBackspace2.value, 0},
      {"\x03", EventType::Key, KeyCtrlC.value, 0},
      {"\x1bOA", EventType::Key, KeyArrowUp.value, 0},
      {"\x1bOP", EventType::Key, KeyF1.value, 0},
      {"\x1b\x1bOP", EventType::Key, KeyAltF1.value, 0},
      {"\x1b[6~", EventType::Key, KeyPgdn.value, 0},
  };
  Pty pty(20, 4);
  TermboxScreen screen(pty.Path());
  ASSERT_TRUE(screen.Init());
  screen.SetAltInputMode();
  for (const auto& c : cases) {
    pty.Type(c.bytes);
    auto e = NextEvent(screen);
    ASSERT_TRUE(e.has_value()) << c.bytes;
    EXPECT_EQ(e->type, c.type);
    // The Ui's rule: a character without Alt is typed text, anything else a key.
    if (c.ch != 0) {
      EXPECT_EQ(e->ch, static_cast<uint32_t>(c.ch)) << c.bytes;
      EXPECT_EQ(e->mod, 0) << c.bytes;
    } else {
      const uint32_t value = (e->ch != 0 ? e->ch : e->key) + e->mod * KeyAltOffset;
      EXPECT_EQ(value, c.key) << c.bytes << " gave " << Key{value}.String();
    }
  }
  screen.Shutdown();
}

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST_F(TermboxTest, ResizeAndRestore) {
  Pty pty(30, 6);
  const int fds = OpenDescriptors();
  termios before{};
  tcgetattr(pty.Slave(), &before);
  struct sigaction oldAction {};
  sigaction(SIGWINCH, nullptr, &oldAction);
  {
    TermboxScreen screen(pty.Path());
    ASSERT_TRUE(screen.Init());
    EXPECT_EQ(screen.Width(), 30);
    EXPECT_EQ(screen.Height(), 6);
    TermboxScreen second(pty.Path());
    EXPECT_FALSE(second.Init()) << "termbox has one terminal per process";
    pty.Resize(50, 9);
    kill(getpid(), SIGWINCH);
    auto e = NextEvent(screen);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, EventType::Resize);
    EXPECT_EQ(e->w, 50);
    EXPECT_EQ(e->h, 9);
    screen.Clear(ColorDefault, ColorDefault);  // termbox resizes its buffer here
    EXPECT_EQ(screen.Width(), 50);
    pty.Output();
    screen.Shutdown();
    EXPECT_NE(pty.Output().find("\x1b[?1049l"), std::string::npos) << "alternate screen not left";
    EXPECT_FALSE(screen.IsActive());
  }
  termios after{};
  tcgetattr(pty.Slave(), &after);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  struct sigaction now {};
  sigaction(SIGWINCH, nullptr, &now);
  EXPECT_EQ(now.sa_handler, oldAction.sa_handler) << "SIGWINCH handler left behind";
  EXPECT_EQ(OpenDescriptors(), fds) << "descriptors leaked";
  // The terminal can be taken over again.
  TermboxScreen again(pty.Path());
  EXPECT_TRUE(again.Init());
  again.Shutdown();
  TermboxScreen missing("/nonexistent/tty");
  EXPECT_FALSE(missing.Init());
  setenv("TERM", "no-such-terminal", 1);  // termbox itself refuses
  TermboxScreen unknown(pty.Path());
  EXPECT_FALSE(unknown.Init());
  setenv("TERM", "xterm", 1);
  EXPECT_EQ(OpenDescriptors(), fds) << "descriptors leaked";
  sigaction(SIGWINCH, nullptr, &now);
  EXPECT_EQ(now.sa_handler, oldAction.sa_handler);
  TermboxScreen last(pty.Path());
  EXPECT_TRUE(last.Init()) << "a failed Init left the terminal taken";
}

}  // namespace
}  // namespace uiterm

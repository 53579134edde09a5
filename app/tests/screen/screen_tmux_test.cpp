// The real program in a private tmux server against the real server: the
// first screen row by row, the focus key, and a peer whose name and message
// are full of escape sequences (OSC title and clipboard, CSI, DCS, 8-bit
// C1): the pane shows them drawn visibly and its title stays as it was; the
// tree's marks coming and going.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quorle/audio.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "testing/murmur.h"
#include "testing/testca.h"
#include "tmux_program.h"
#include "tolvan/io/chatlog.h"

namespace {

using namespace std::chrono_literals;
using tolvantest::Tmux;

TEST(ScreenTmux, FirstScreenFocusAndEscapeSequencesFromAPeer) {
  quorletest::MurmurOptions mo;
  mo.ini = {{"username", ".*"}};
  auto server = quorletest::MurmurServer::Start(mo);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string name =
      "ev\x1b]0;t\x07\x1b[31m\xc2\x9b"
      "2J";
  auto evil = (*server)->Dial(name);
  ASSERT_TRUE(evil) << evil.error().Message();
  auto dir = quorletest::TempDir::Make("tolvan-tmux");
  ASSERT_TRUE(dir);
  Tmux tmux(dir->Path(), 80, 24);
  ASSERT_TRUE(tmux.Start(
      {"-server", (*server)->Address(), "-username", "watcher", "-config", dir->Path() + "/tolvan.yaml"}));
  const std::string title = tmux.Display("#{pane_title}");
  ASSERT_TRUE(tmux.WaitForText("[Root]")) << tmux.Screen();
  auto rows = tmux.Rows();
  ASSERT_EQ(rows.size(), 24u) << tmux.Screen();
  EXPECT_EQ(rows[0].rfind("Tolvan", 0), 0u) << rows[0];
  EXPECT_EQ(rows[21], "");
  EXPECT_EQ(rows[22].rfind(" Idle", 0), 0u) << rows[22];
  EXPECT_EQ(rows[23], "[Root]");  // capture-pane drops trailing blanks
  tmux.Keys("-l hello");
  ASSERT_TRUE(tmux.WaitForText("[Root] hello")) << tmux.Screen();

  // The peer's message, full of sequences, to the channel.
  const std::string message =
      "hi \x1b]52;c;aGk=\x07\x1bP1$qm\x1b\\\x1b[2J\xc2\x9d"
      "0;x\xc2\x9c";
  quorle::ChannelPtr root;
  (*evil)->Do([&] { root = (*evil)->Channels.Find({}); });
  ASSERT_TRUE(root);
  root->Send(message, false);
  const std::string shownName = "ev\u241b]0;t\u2407\u241b[31m\ufffd2J";
  EXPECT_TRUE(
      tmux.WaitForText(shownName + ": hi \u241b]52;c;aGk=\u2407\u241bP1$qm\u241b\\\u241b[2J\ufffd0;x\ufffd"))
      << tmux.Screen();
  // The focus key shows the tree, with the peer's name drawn the same way.
  tmux.Keys("Tab");
  EXPECT_TRUE(tmux.WaitForText("#Root")) << tmux.Screen();
  EXPECT_TRUE(tmux.WaitForText("  " + shownName)) << tmux.Screen();
  EXPECT_EQ(tmux.Rows()[1].rfind("#Root", 0), 0u) << tmux.Screen();
  tmux.Keys("Tab");
  EXPECT_TRUE(tmux.WaitForText("hi \u241b]52")) << tmux.Screen();
  EXPECT_EQ(tmux.Display("#{pane_title}"), title);

  tmux.Keys("F10");
  EXPECT_EQ(tmux.WaitStatus(), 0) << tmux.Screen();
  EXPECT_EQ(tmux.Errors(), "");
  (void)(*evil)->Disconnect();
}

// The real program's chat log: where the environment puts it, each line as
// the screen shows it, the file private, and its end shown at the next start.
TEST(ScreenTmux, TheChatLogIsKeptAndShownAtTheNextStart) {
  auto server = quorletest::MurmurServer::Start({});
  ASSERT_TRUE(server) << server.error().Message();
  auto dir = quorletest::TempDir::Make("tolvan-tmux");
  ASSERT_TRUE(dir);
  const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", dir->Path() + "/data"}};
  const std::vector<std::string> args = {"-server", (*server)->Address(),        "-username", "keeper",
                                         "-config", dir->Path() + "/tolvan.yaml"};
  {
    Tmux tmux(dir->Path(), 80, 24);
    ASSERT_TRUE(tmux.Start(args, env));
    ASSERT_TRUE(tmux.WaitForText("[Root]")) << tmux.Screen();
    tmux.Keys("-l 'a < b & c'");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitForText("keeper: a < b & c")) << tmux.Screen();
    // A peer's escape sequence goes to the file as the screen draws it.
    auto peer = (*server)->Dial("peer");
    ASSERT_TRUE(peer) << peer.error().Message();
    quorle::ChannelPtr root;
    (*peer)->Do([&] { root = (*peer)->Channels.Find({}); });
    ASSERT_TRUE(root);
    root->Send("red \x1b[31m", false);
    ASSERT_TRUE(tmux.WaitForText("peer: red \u241b[31m")) << tmux.Screen();
    (void)(*peer)->Disconnect();
    tmux.Keys("F10");
    EXPECT_EQ(tmux.WaitStatus(), 0) << tmux.Screen();
    EXPECT_EQ(tmux.Errors(), "");
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string file = dir->Path() + "/data/tolvan/logs/" +
                           tolvan::ServerFolderName((*server)->Address()) + "/" + tolvan::DayFileName(local);
  const std::string text = tolvantest::Slurp(file);
  EXPECT_NE(text.find("] keeper: a < b & c\n"), std::string::npos) << file << ":\n" << text;
  EXPECT_NE(text.find("] peer: red \u241b[31m\n"), std::string::npos) << file << ":\n" << text;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Tmux again(dir->Path(), 80, 24);
  ASSERT_TRUE(again.Start(args, env));
  EXPECT_TRUE(again.WaitForText("(history) keeper: a < b & c")) << again.Screen();
  EXPECT_TRUE(again.WaitForText("(history) peer: red \u241b[31m")) << again.Screen();
  again.Keys("F10");
  EXPECT_EQ(again.WaitStatus(), 0) << again.Screen();
}

// The tree's marks in the real program: the own mute from its key, a peer's
// deafen from the server, and the talking mark while the peer's voice plays.
TEST(ScreenTmux, TreeMarksAppearAndGo) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto peer = (*server)->Dial("marker");
  ASSERT_TRUE(peer) << peer.error().Message();
  auto dir = quorletest::TempDir::Make("tolvan-tmux");
  ASSERT_TRUE(dir);
  Tmux tmux(dir->Path(), 80, 24);
  ASSERT_TRUE(tmux.Start(
      {"-server", (*server)->Address(), "-username", "marked", "-config", dir->Path() + "/tolvan.yaml"}));
  ASSERT_TRUE(tmux.WaitForText("[Root]")) << tmux.Screen();
  tmux.Keys("Tab");
  ASSERT_TRUE(tmux.WaitForText("  marker")) << tmux.Screen();
  tmux.Keys("F7");
  EXPECT_TRUE(tmux.WaitForText("  marked [m]")) << tmux.Screen();
  EXPECT_TRUE(tmux.WaitForText(" Muted")) << tmux.Screen();
  tmux.Keys("F7");
  EXPECT_TRUE(tmux.WaitForText(" Idle")) << tmux.Screen();
  quorle::UserPtr self;
  (*peer)->Do([&] { self = (*peer)->Self; });
  ASSERT_TRUE(self);
  self->SetSelfDeafened(true);
  EXPECT_TRUE(tmux.WaitForText("  marker [md]")) << tmux.Screen();
  self->SetSelfMuted(false);
  // Two seconds of voice: the mark shows while it plays and goes after it.
  std::jthread talk([&] {
    auto out = (*peer)->AudioOutgoing();
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < 200; ++f) {
      quorle::AudioBuffer b(quorle::AudioDefaultFrameSize, static_cast<int16_t>(f % 2 ? 3000 : -3000));
      if (!out->Send(std::move(b))) break;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    out->Close();
  });
  EXPECT_TRUE(tmux.WaitForText("  marker [*]")) << tmux.Screen();
  talk.join();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (tmux.Screen().find("marker [*]") != std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tmux.Screen().find("marker [*]"), std::string::npos) << "the talking mark stayed\n"
                                                                 << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("  marker"), std::string::npos) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("marked ["), std::string::npos) << tmux.Screen();
  tmux.Keys("F10");
  EXPECT_EQ(tmux.WaitStatus(), 0) << tmux.Screen();
  EXPECT_EQ(tmux.Errors(), "");
  (void)(*peer)->Disconnect();
}

}  // namespace

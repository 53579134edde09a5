// The real program in a private tmux server against the real server: the
// first screen row by row, the focus key, and a peer whose name and message
// are full of escape sequences (OSC title and clipboard, CSI, DCS, 8-bit
// C1): the pane shows them drawn visibly and its title stays as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorle/channel.h"
#include "quorle/client.h"
#include "testing/murmur.h"
#include "testing/testca.h"
#include "tmux_program.h"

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

}  // namespace

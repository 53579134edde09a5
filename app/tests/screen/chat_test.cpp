// Chat for daily use against the real server, the whole program on the
// in-memory screen with library clients as the other people: typed text as
// typed, links and images, the server's length limit, the chat log and its
// history, name completion, the unread mark and the wide layout.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "app_harness.h"
#include "base/testing/files.h"
#include "outgoing_cases.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "testing/dial.h"
#include "testing/events.h"
#include "testing/murmur.h"
#include "tolvan/io/chatlog.h"
#include "uiterm/keys.h"

namespace tolvantest {
namespace {

namespace fs = std::filesystem;

// The counter is shared by all stems, so no two calls in one process give the same name:
// unique("typist") then unique("bob") as the first two calls give typist0 and bob1. Tests on the
// shared server need this, since their users meet on the same server.
std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", stem, n.fetch_add(1));
}

// Gives null after recording the failure, because EXPECT does not stop the caller; each test then
// stops itself with ASSERT_TRUE on the pointer.
std::unique_ptr<quorletest::Dialled> Peer(const quorletest::MurmurServer& server, const std::string& name) {
  auto p = std::make_unique<quorletest::Dialled>();
  auto r = p->Dial(server.Address(), name);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message());
  return r ? std::move(p) : nullptr;
}

// Self and its Channel are read inside Do, like the other reads of a client's state here; the
// pointer is copied out for use afterwards. Null when the client has no own user.
quorle::ChannelPtr OwnChannel(const quorle::ClientPtr& c) {
  quorle::ChannelPtr ch;
  c->Do([&] { ch = c->Self ? c->Self->Channel : nullptr; });
  return ch;
}

// The message bodies as received, in the log's order and still in their HTML form. The predicates
// given to WaitFor read l.texts() instead; this helper is called only outside them.
std::vector<std::string> Texts(const quorletest::EventLog& log) {
  std::vector<std::string> out;
  for (const auto& t : log.Texts()) out.push_back(t.event.Message);
  return out;
}

// The options come by value, so setting the address leaves the caller's copy alone and a test can
// start the program again with the same ones. Null after a recorded failure.
std::unique_ptr<App> StartOn(const quorletest::MurmurServer& server, AppOptions o) {
  o.address = server.Address();
  auto app = App::StartConnected(o);
  EXPECT_TRUE(app) << app.error().Message();
  if (!app) return nullptr;
  return std::move(*app);
}

// The caller does not own the server. Settings that would disturb other tests belong on a server
// from MurmurServer::Start instead, as in the length limit test.
quorletest::MurmurServer* Shared() {
  auto s = quorletest::MurmurServer::Shared();
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : nullptr;
}

// The text is read on the program's own loop. If the loop gives no answer the result is "?", not
// "", so that a wait for an empty line cannot pass by mistake.
std::string InputText(App& app) {
  return app.OnLoop([](tolvan::Tolvan& t) { return t.screen().chat().Input().Text(); }).value_or("?");
}

// The fallback "" matches neither "tree" nor "input", so a loop that gives no answer fails every
// check for a view.
std::string Active(App& app) {
  return app.OnLoop([](tolvan::Tolvan& t) { return t.screen().Ui().Active(); }).value_or("");
}

// The peer sees the user once the server told it about them.
bool PeerSees(const quorletest::Dialled& peer, const std::string& name) {
  // The lookup is repeated until it succeeds or the wait runs out, because the mirror fills as the
  // server's messages come in. A peer that sends earlier could send before the user is there to
  // receive it.
  return App::WaitUntil([&] {
    bool seen = false;
    peer.client->Do([&] { seen = peer.client->Users.Find(name) != nullptr; });
    return seen;
  });
}

TEST(ChatDaily, TypedTextArrivesAsTypedAndEchoesAsTyped) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  const std::string me = unique("typist");
  auto bob = Peer(*server, unique("bob"));
  ASSERT_TRUE(bob);
  AppOptions o;
  o.username = me;
  auto app = StartOn(*server, o);
  ASSERT_TRUE(app);
  // Counts the cases really typed, not the loop's index, since cases holding a newline are
  // skipped.
  size_t sent = 0;
  for (const auto& c : kTypedCases) {
    if (std::string_view(c.typed).find('\n') != std::string_view::npos) continue;  // a line is one line
    app->Type(c.typed);
    app->Key(uiterm::KeyEnter.value);
    ++sent;
    // Waiting for each line before typing the next makes the last entry of the log the answer to
    // this case.
    ASSERT_TRUE(
        bob->log->WaitFor([&](const quorletest::EventLog& l) { return l.texts().size() >= sent; }, kWait))
        << c.typed;
    // The peer gets c.sent, the form on the wire, while the echo below shows c.typed.
    EXPECT_EQ(Texts(*bob->log).back(), c.sent);
    // The own echo is exactly what was typed.
    EXPECT_TRUE(app->WaitForOutput(fmt::format("] {}: {}", me, c.typed))) << c.typed;
  }
  // WaitForOutput above looks for the text somewhere in the output; ends_with also shows that
  // nothing follows it on the line. This needs that very text to stay among kTypedCases.
  const auto lines = app->OutputLines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.ends_with("] " + me + ": if a < b and c > d then I <3 you & me");
  }));
}

TEST(ChatDaily, LinksAndImagesAreShown) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  const std::string peer = unique("linker");
  auto bob = Peer(*server, peer);
  ASSERT_TRUE(bob);
  AppOptions o;
  o.username = unique("reader");
  auto app = StartOn(*server, o);
  ASSERT_TRUE(app);
  ASSERT_TRUE(PeerSees(*bob, o.username));
  // Sent as raw HTML by the library client, past the program's own escaping of typed text. Three
  // cases in one message: a web link, an embedded picture and a link whose scheme is not a web
  // address.
  OwnChannel(bob->client)
      ->Send(
          R"(see <a href="https://example.org/x?a=1&amp;b=2">here</a>, <img src="data:image/png;base64,AA">)"
          R"x( and <a href="javascript:alert(1)">this</a>)x",
          false);
  // The web link becomes its text and then its address, with &amp; decoded to &. The picture
  // becomes [image], and the javascript link keeps only its text, "this".
  EXPECT_TRUE(app->WaitForOutput(
      fmt::format("] {}: see here <https://example.org/x?a=1&b=2>, [image] and this", peer)))
      << app->Dump();
}

TEST(ChatDaily, ALineOverTheServersLimitIsNotSentAndStaysOnTheInputLine) {
  quorletest::MurmurOptions mo;
  // The limit holds for the whole server, so this test starts its own; the plain names "bob" and
  // "me" cannot clash there. The length counts after escaping: each < goes out as &lt;, four
  // characters, so "<<<" is 12.
  mo.ini = {{"textmessagelength", "10"}};
  auto server = quorletest::MurmurServer::Start(mo);
  ASSERT_TRUE(server) << server.error().Message();
  auto bob = Peer(**server, "bob");
  ASSERT_TRUE(bob);
  AppOptions o;
  o.username = "me";
  auto app = StartOn(**server, o);
  ASSERT_TRUE(app);
  // The limit comes with the server's settings after the connection.
  app->Type("<<<");  // twelve as sent
  app->Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(
      app->WaitForOutput("Not sent: the message is 12 characters long as sent, the server takes at most 10"))
      << app->Dump();
  EXPECT_EQ(InputText(*app), "<<<");
  EXPECT_TRUE(app->WaitForText("<<<"));
  // The cursor is at the end: typing goes on after the kept text.
  app->Key(uiterm::KeyBackspace2.value);
  // Now "<<x" is 4 + 4 + 1 = 9 characters as sent, which fits in 10.
  app->Type("x");
  EXPECT_TRUE(App::WaitUntil([&] { return InputText(*app) == "<<x"; })) << InputText(*app);
  app->Key(uiterm::KeyEnter.value);
  ASSERT_TRUE(bob->log->WaitFor([](const quorletest::EventLog& l) { return !l.texts().empty(); }, kWait));
  // Comparing the whole list also shows that the refused "<<<" never reached the peer.
  EXPECT_EQ(Texts(*bob->log), std::vector<std::string>{"&lt;&lt;x"});
  EXPECT_TRUE(App::WaitUntil([&] { return InputText(*app).empty(); }));
  EXPECT_TRUE(app->WaitForOutput("] me: <<x"));
  // A private message by command is kept the same way.
  const std::string command = "/msg bob 0123456789!";
  // Nothing in "0123456789!" is escaped, so it counts 11, one over the limit. The "/msg bob "
  // before it is not part of the count.
  app->Type(command);
  app->Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(app->WaitForOutput("Not sent: the message is 11 characters long as sent"));
  // The whole command comes back, not just its text, so that it can be shortened and sent again.
  EXPECT_TRUE(App::WaitUntil([&] { return InputText(*app) == command; })) << InputText(*app);
  EXPECT_EQ(Texts(*bob->log).size(), 1u);
}

// The folder and file of today's log for the address.
fs::path TodaysLog(const std::string& root, const std::string& address) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Built with the program's own naming functions, from the local date, so the test follows any
  // change in the naming.
  return fs::path(root) / tolvan::ServerFolderName(address) / tolvan::DayFileName(local);
}

TEST(ChatDaily, TheLogKeepsEveryLineAndTheNextStartShowsItsEnd) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  auto dir = quorletest::TempDir::Make("chatlog");
  ASSERT_TRUE(dir);
  const std::string root = dir->Path() + "/logs";
  AppOptions o;
  // One name serves all four starts below, since the history lines are looked up by it.
  o.username = unique("keeper");
  o.chatLogRoot = root;
  {
    auto app = StartOn(*server, o);
    ASSERT_TRUE(app);
    app->Type("remember \x1b[31m this");
    app->Key(uiterm::KeyEnter.value);
    ASSERT_TRUE(app->WaitForOutput(": remember \x1b[31m this"));
    // The program has to end before the file is read, so that the log is complete.
    ASSERT_TRUE(app->Quit());
  }
  const fs::path file = TodaysLog(root, server->Address());
  const std::string text = basetest::ReadAll(file.string());
  EXPECT_NE(text.find("] Connected to "), std::string::npos) << text;
  // In its safe printable form: the escape character as its picture.
  EXPECT_NE(text.find("] " + o.username + ": remember \xe2\x90\x9b[31m this\n"), std::string::npos) << text;
  // The mask 0777 drops the file type bits that st_mode also holds. The file is for its owner
  // alone, and so is the folder around it.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The next start shows the end of that log, marked, and does not log it
  // again.
  {
    auto app = StartOn(*server, o);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->WaitForOutput("(history) " + o.username + ": remember \xe2\x90\x9b[31m this"))
        << app->Dump();
    ASSERT_TRUE(app->Quit());
  }
  const std::string after = basetest::ReadAll(file.string());
  EXPECT_EQ(after.find("(history)"), std::string::npos);

  // A history of one line: only the newest; a log turned off: nothing
  // written, nothing shown.
  o.configYAML = "chatloghistory: 1\n";
  {
    auto app = StartOn(*server, o);
    ASSERT_TRUE(app);
    // Once one history line shows, the count below can tell one from several: the earlier runs
    // left more than one line in the log.
    ASSERT_TRUE(app->WaitForOutput("(history) ")) << app->Dump();
    const auto lines = app->OutputLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("(history)") != std::string::npos; }),
              1);
    ASSERT_TRUE(app->Quit());
  }
  // This replaces the whole configuration, so the history length of 1 is gone too.
  o.configYAML = "chatlog: false\n";
  const std::string before = basetest::ReadAll(file.string());
  {
    auto app = StartOn(*server, o);
    ASSERT_TRUE(app);
    app->Type("not kept");
    app->Key(uiterm::KeyEnter.value);
    // With the echo on screen the start is over, so a missing history line is not just a late one.
    ASSERT_TRUE(app->WaitForOutput(": not kept"));
    const auto lines = app->OutputLines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("(history)") != std::string::npos; }));
    ASSERT_TRUE(app->Quit());
  }
  // Byte for byte the same: neither the chat line nor the connection's own lines were added.
  EXPECT_EQ(basetest::ReadAll(file.string()), before);
}

// A log folder that cannot be made (a file stands where it would go, which
// stops root too): said once, and the chat goes on.
TEST(ChatDaily, ALogThatCannotBeWrittenIsReportedOnce) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  auto dir = quorletest::TempDir::Make("chatlog");
  ASSERT_TRUE(dir);
  basetest::WriteAll(dir->Path() + "/file", "in the way\n");
  AppOptions o;
  o.username = unique("nolog");
  o.chatLogRoot = dir->Path() + "/file/logs";
  auto bob = Peer(*server, unique("bob"));
  ASSERT_TRUE(bob);
  auto app = StartOn(*server, o);
  ASSERT_TRUE(app);
  for (const char* line : {"one", "two", "three"}) {
    app->Type(line);
    app->Key(uiterm::KeyEnter.value);
  }
  // All three lines reach the peer although none can be logged.
  ASSERT_TRUE(bob->log->WaitFor([](const quorletest::EventLog& l) { return l.texts().size() >= 3; }, kWait));
  // The echo of the last line is awaited first, so that the count below covers all three lines and
  // would catch a repeated report.
  ASSERT_TRUE(app->WaitForOutput(": three"));
  ASSERT_TRUE(app->WaitForOutput("Chat log: cannot write "));
  const auto lines = app->OutputLines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.find("Chat log: cannot write") != std::string::npos; }),
            1)
      << app->Dump();
}

TEST(ChatDaily, TabCompletesNamesAndSwitchesViewsOnAnEmptyLine) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  const std::string stem = unique("zorro");
  auto a = Peer(*server, stem + "a");
  auto b = Peer(*server, stem + "b");
  ASSERT_TRUE(a && b);
  AppOptions o;
  o.username = unique("completer");
  auto app = StartOn(*server, o);
  ASSERT_TRUE(app);
  // Completion draws on the names the program knows. Both peers must be in its own mirror before
  // the first Tab, or there would be only one name to step through.
  ASSERT_TRUE(App::WaitUntil([&] {
    return app
        ->OnLoop([&](tolvan::Tolvan& t) {
          bool both = false;
          t.session().Client()->Do([&] {
            both =
                t.session().Client()->Users.Find(stem + "a") && t.session().Client()->Users.Find(stem + "b");
          });
          return both;
        })
        .value_or(false);
  }));
  // With the stem zorro7, "hi zorr" becomes "hi zorro7a " and, on the second Tab, "hi zorro7b ".
  // The blank after the name belongs to the completion, so the "!" lands behind it.
  app->Type("hi " + stem.substr(0, 4));
  app->Key(uiterm::KeyTab.value);
  EXPECT_TRUE(App::WaitUntil([&] { return InputText(*app) == "hi " + stem + "a "; })) << InputText(*app);
  app->Key(uiterm::KeyTab.value);
  EXPECT_TRUE(App::WaitUntil([&] { return InputText(*app) == "hi " + stem + "b "; })) << InputText(*app);
  app->Type("!");
  EXPECT_TRUE(App::WaitUntil([&] { return InputText(*app) == "hi " + stem + "b !"; })) << InputText(*app);
  EXPECT_EQ(Active(*app), "input");
  // An empty line: Tab switches to the tree, and back.
  app->Key(uiterm::KeyCtrlC.value);
  // The line must be empty before the next Tab, which would otherwise complete again instead of
  // switching views.
  ASSERT_TRUE(App::WaitUntil([&] { return InputText(*app).empty(); }));
  app->Key(uiterm::KeyTab.value);
  EXPECT_TRUE(App::WaitUntil([&] { return Active(*app) == "tree"; }));
  app->Key(uiterm::KeyTab.value);
  EXPECT_TRUE(App::WaitUntil([&] { return Active(*app) == "input"; }));
}

TEST(ChatDaily, ACompletionKeyOfItsOwnLeavesTabToTheViews) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  const std::string name = unique("quixote");
  auto peer = Peer(*server, name);
  ASSERT_TRUE(peer);
  AppOptions o;
  o.username = unique("f2user");
  o.configYAML = "hotkeys:\n  complete: f2\n";
  auto app = StartOn(*server, o);
  ASSERT_TRUE(app);
  app->Type("quix");
  app->Key(uiterm::KeyF2.value);
  // At the start of the line too the name is followed by a blank.
  EXPECT_TRUE(App::WaitUntil([&] { return InputText(*app) == name + " "; })) << InputText(*app);
  app->Key(uiterm::KeyTab.value);
  EXPECT_TRUE(App::WaitUntil([&] { return Active(*app) == "tree"; }));
  // Tab switched views though the line was not empty, and left its text alone.
  EXPECT_EQ(InputText(*app), name + " ");
}

TEST(ChatDaily, WhileTheTreeIsShownTheStatusRowCountsNewLines) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  auto bob = Peer(*server, unique("talker"));
  ASSERT_TRUE(bob);
  AppOptions o;
  o.username = unique("away");
  o.width = 60;
  o.height = 12;
  auto app = StartOn(*server, o);
  ASSERT_TRUE(app);
  ASSERT_TRUE(PeerSees(*bob, o.username));
  app->Key(uiterm::KeyTab.value);
  ASSERT_TRUE(App::WaitUntil([&] { return Active(*app) == "tree"; }));
  // Row 10 is the status row: the height of 12 less 2, counted from 0.
  EXPECT_EQ(app->Row(10).find("new"), std::string::npos);
  OwnChannel(bob->client)->Send("one", false);
  EXPECT_TRUE(app->WaitForRow(10, " 1 new ")) << app->Dump();
  OwnChannel(bob->client)->Send("two", false);
  EXPECT_TRUE(app->WaitForRow(10, " 2 new ")) << app->Dump();
  // Back in the chat the lines are seen: the mark goes.
  app->Key(uiterm::KeyTab.value);
  EXPECT_TRUE(App::WaitUntil([&] { return app->Row(10).find(" new ") == std::string::npos; })) << app->Dump();
  EXPECT_TRUE(app->WaitForText("two"));
  // A line while the chat is shown counts nothing; the next visit starts at 0.
  OwnChannel(bob->client)->Send("three", false);
  // The line has to be shown before Tab is pressed; if it came in with the tree open, it would
  // rightly count as new.
  ASSERT_TRUE(app->WaitForText("three"));
  app->Key(uiterm::KeyTab.value);
  ASSERT_TRUE(App::WaitUntil([&] { return Active(*app) == "tree"; }));
  EXPECT_EQ(app->Row(10).find(" new "), std::string::npos) << app->Dump();
}

TEST(ChatDaily, TheWideLayoutPutsTheTreeBesideTheChat) {
  auto* server = Shared();
  ASSERT_TRUE(server);
  AppOptions o;
  o.username = unique("wide");
  o.configYAML = "widelayout: true\n";
  o.width = 120;
  o.height = 12;
  auto app = StartOn(*server, o);
  ASSERT_TRUE(app);
  // The tree on the left, the log on the right (its first line says the
  // dial began), both at once.
  EXPECT_TRUE(app->WaitForRow(1, "#Root")) << app->Dump();
  // If "#Root" is missing, find gives npos, the largest value, and the comparison fails, so this
  // checks both presence and order.
  EXPECT_TRUE(App::WaitUntil([&] {
    const std::string row = app->Row(1);
    return row.find("Connecting to") != std::string::npos && row.find("#Root") < row.find("Connecting to");
  })) << app->Dump();
  // Tab moves the focus only; both stay shown.
  app->Key(uiterm::KeyTab.value);
  ASSERT_TRUE(App::WaitUntil([&] { return Active(*app) == "tree"; }));
  EXPECT_NE(app->Row(1).find("Connecting to"), std::string::npos) << app->Dump();
  // Too narrow for both: the usual layout.
  app->Resize(60, 12);
  // The focus is on the tree after the Tab above, so the narrow screen shows the tree alone and
  // the log goes.
  EXPECT_TRUE(App::WaitUntil([&] { return app->Row(1).find("Connecting to") == std::string::npos; }))
      << app->Dump();
  app->Key(uiterm::KeyTab.value);
  // The next Tab brings the chat alone, with the tree gone from the same row.
  EXPECT_TRUE(App::WaitUntil([&] {
    const std::string row = app->Row(1);
    return row.find("Connecting to") != std::string::npos && row.find("#Root") == std::string::npos;
  })) << app->Dump();
}

}  // namespace
}  // namespace tolvantest

// The listener operations against the scripted server: the exact lines,
// input status and notifications for what a server sends, the end of a
// connection and the reconnection that follows.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "Mumble.pb.h"
#include "app_harness.h"
#include "quorleopenal/stream.h"
#include "scripted_app.h"
#include "testing/scripted.h"

namespace tolvantest {
namespace {

// The notification command writes event|who|what, one line each.
struct NotifyLog {
  std::optional<quorletest::TempDir> dir;
  std::string file;
  std::string yaml;
  NotifyLog() {
    auto d = quorletest::TempDir::Make("tolvan-notify");
    if (!d) return;
    dir.emplace(std::move(*d));
    file = dir->Path() + "/log";
    const std::string script = dir->Path() + "/notify.sh";
    (void)quorletest::WriteFile(script, "printf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> '" + file + "'\n");
    yaml = "notifycommand: \"sh " + script + " %event %who %what\"\n";
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool WaitFor(const std::string& line) const {
    return App::WaitUntil([&] {
      for (const auto& l : Lines())
        if (l == line) return true;
      return false;
    });
  }
};

// The server's side of a connection: the root channel (0, "Root"), a
// channel "B" (1), the own user (session 1 in the root) and ServerSync with
// a welcome text.
quorle::Status Play(quorletest::ScriptedServer& s, const std::string& welcome) {
  return PlayConnection(s, {ScriptedChannel(1, 0, "B")}, {}, welcome);
}

constexpr auto User = ScriptedUser;

struct Fixture {
  std::unique_ptr<quorletest::ScriptedServer> server;
  NotifyLog notes;
  std::unique_ptr<App> app;
};

std::unique_ptr<Fixture> Connect(const std::string& welcome = "<b>Hi</b> &amp; welcome") {
  auto f = std::make_unique<Fixture>();
  auto s = quorletest::ScriptedServer::Listen();
  if (!s) return nullptr;
  f->server = std::move(*s);
  AppOptions o = ScriptedAppOptions(*f->server);
  o.configYAML = f->notes.yaml;
  auto a = App::Start(o);
  if (!a) return nullptr;
  f->app = std::move(*a);
  if (!Play(*f->server, welcome)) return nullptr;
  if (!f->app->WaitForOutput("Connected to ")) return nullptr;
  return f;
}

// The output line without its time stamp, once one ends with text.
bool HasLine(App& app, const std::string& text) {
  return app.WaitUntil([&] {
    for (const auto& l : app.OutputLines())
      if (l.size() > 11 && l.substr(11) == text) return true;
    return false;
  });
}

std::string InputStatus(App& app) {
  return app.OnLoop([](tolvan::Tolvan& t) { return t.screen().chat().GetInputStatus(); })
      .value_or("(loop gone)");
}

TEST(Listeners, ConnectLinesWelcomeAndInputStatus) {
  auto f = Connect();
  ASSERT_TRUE(f);
  auto& app = *f->app;
  const std::string port = std::to_string(f->server->Port());
  EXPECT_TRUE(HasLine(app, "Connected to 127.0.0.1:" + port));
  EXPECT_TRUE(HasLine(app, "Welcome message: Hi & welcome"));
  EXPECT_EQ(InputStatus(app), "[Root]");
  EXPECT_EQ(app.OnLoop([](tolvan::Tolvan& t) { return t.screen().Ui().Active(); }), "input");
  // Time stamp, then the text.
  // "Connecting to ..." first, shown as the dial began.
  const auto lines = app.OutputLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\] Connecting to 127\.0\.0\.1:\d+\.\.\.)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d\d:\d\d:\d\d\] Connected to 127\.0\.0\.1:\d+)")))
      << lines[1];
  EXPECT_TRUE(f->notes.WaitFor("connect|me|Hi & welcome"));
}

TEST(Listeners, NoWelcomeTextNoWelcomeLine) {
  auto f = Connect("");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->notes.WaitFor("connect|me|"));
  // Everything the connection posted has run once a later call has.
  ASSERT_TRUE(f->app->OnLoop([](tolvan::Tolvan&) {}));
  const auto lines = f->app->OutputLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Connecting to "), std::string::npos);
  EXPECT_NE(lines[1].find("Connected to "), std::string::npos);
}

TEST(Listeners, UsersAndMessagesAreRoutedByTheOwnChannelsName) {
  auto f = Connect();
  ASSERT_TRUE(f);
  auto& app = *f->app;
  auto& s = *f->server;
  // A channel elsewhere with the own channel's name: messages to it count
  // as channel messages (names are compared, not channels).
  MumbleProto::ChannelState twin;
  twin.set_channel_id(2);
  twin.set_parent(1);
  twin.set_name("Root");
  ASSERT_TRUE(s.Send(twin));
  ASSERT_TRUE(s.Send(User(2, "ann", 0)));  // joins the own channel
  ASSERT_TRUE(s.Send(User(3, "bob", 1)));  // joins elsewhere: nothing shown
  MumbleProto::UserState mute;
  mute.set_session(2);
  mute.set_self_mute(true);
  ASSERT_TRUE(s.Send(mute));

  auto text = [](std::optional<uint32_t> actor, std::vector<uint32_t> sessions,
                 std::vector<uint32_t> channels, std::vector<uint32_t> trees, const std::string& message) {
    MumbleProto::TextMessage m;
    if (actor) m.set_actor(*actor);
    for (auto v : sessions) m.add_session(v);
    for (auto v : channels) m.add_channel_id(v);
    for (auto v : trees) m.add_tree_id(v);
    m.set_message(message);
    return m;
  };
  ASSERT_TRUE(s.Send(text(2, {}, {0}, {}, "to the channel")));
  ASSERT_TRUE(s.Send(text(2, {}, {1, 0}, {}, "to two channels")));
  ASSERT_TRUE(s.Send(text(2, {}, {2}, {}, "to the twin")));
  ASSERT_TRUE(s.Send(text(3, {1}, {}, {}, "just for me")));
  ASSERT_TRUE(s.Send(text(3, {}, {1}, {}, "to B only")));
  ASSERT_TRUE(s.Send(text(2, {}, {}, {0}, "to the tree")));
  ASSERT_TRUE(s.Send(text(std::nullopt, {1}, {}, {}, "from the server")));

  const std::vector<std::string> lines = {
      "ann joined Root",      "ann unknown Root",       "ann: to the channel",
      "ann: to two channels", "ann: to the twin",       "pm/bob/me: just for me",
      "pm/bob/me: to B only", "pm/ann/me: to the tree", "pm/Server/me: from the server",
  };
  for (const auto& l : lines) EXPECT_TRUE(HasLine(app, l)) << l;
  const std::vector<std::string> notes = {
      "join|ann|Root",           "unknown|ann|Root",    "msg|ann|to the channel",
      "msg|ann|to two channels", "msg|ann|to the twin", "pm|bob|just for me",
      "pm|bob|to B only",        "pm|ann|to the tree",  "pm|Server|from the server",
  };
  ASSERT_TRUE(f->notes.WaitFor(notes.back()));
  auto got = f->notes.Lines();
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());  // the connect notification
  EXPECT_EQ(got, notes);
  // bob arriving elsewhere made no line.
  for (const auto& l : app.OutputLines()) EXPECT_EQ(l.find("bob joined"), std::string::npos) << l;

  // ann leaves the own channel's server: a line; then the own user moves.
  MumbleProto::UserRemove gone;
  gone.set_session(2);
  ASSERT_TRUE(s.Send(gone));
  EXPECT_TRUE(HasLine(app, "ann left Root"));
  EXPECT_TRUE(f->notes.WaitFor("leave|ann|Root"));
  ASSERT_TRUE(s.Send(User(1, "me", 1)));
  EXPECT_TRUE(HasLine(app, "me unknown B"));
  EXPECT_TRUE(app.WaitUntil([&] { return InputStatus(app) == "[B]"; })) << InputStatus(app);
}

TEST(Listeners, AnotherChannelsChangeLeavesTheInputStatusAlone) {
  auto f = Connect();
  ASSERT_TRUE(f);
  auto& app = *f->app;
  MumbleProto::ChannelState renamed;
  renamed.set_channel_id(1);
  renamed.set_name("Elsewhere");
  ASSERT_TRUE(f->server->Send(renamed));
  MumbleProto::ChannelState created;
  created.set_channel_id(5);
  created.set_parent(0);
  created.set_name("New");
  ASSERT_TRUE(f->server->Send(created));
  // The tree shows the changes once they are handled.
  ASSERT_TRUE(app.WaitUntil([&] {
    return app
        .OnLoop([](tolvan::Tolvan& t) {
          bool seen = false;
          t.session().Client()->Do([&] { seen = t.session().Client()->Channels.contains(5); });
          return seen;
        })
        .value_or(false);
  }));
  ASSERT_TRUE(app.OnLoop([](tolvan::Tolvan&) {}));
  EXPECT_EQ(InputStatus(app), "[Root]");
  // The own channel's new name does show.
  MumbleProto::ChannelState own;
  own.set_channel_id(0);
  own.set_name("Lobby");
  ASSERT_TRUE(f->server->Send(own));
  EXPECT_TRUE(app.WaitUntil([&] { return InputStatus(app) == "[Lobby]"; })) << InputStatus(app);
}

TEST(Listeners, PermissionDeniedTexts) {
  auto f = Connect();
  ASSERT_TRUE(f);
  struct Case {
    int type;
    std::string reason;
    std::string line;
  } cases[] = {
      {0, "x", "Permission denied: x"},
      {1, "", "Permission denied: insufficient permissions"},
      {2, "", "Permission denied: cannot modify SuperUser"},
      {3, "", "Permission denied: invalid channel name"},
      {4, "", "Permission denied: text too long"},
      {6, "", "Permission denied: temporary channel"},
      {7, "", "Permission denied: missing certificate"},
      {8, "", "Permission denied: invalid user name"},
      {9, "", "Permission denied: channel full"},
      {10, "", "Permission denied: nesting limit"},
      {11, "ignored", "Permission denied: "},
  };
  for (const auto& c : cases) {
    MumbleProto::PermissionDenied d;
    if (!c.reason.empty()) d.set_reason(c.reason);
    d.set_session(1);
    d.set_channel_id(0);
    // The type by hand: the schema's setter refuses a value it does not
    // know, and a server may still send one. A varint field.
    std::string payload = d.SerializePartialAsString();
    payload += static_cast<char>(MumbleProto::PermissionDenied::kTypeFieldNumber << 3);
    payload += static_cast<char>(c.type);
    ASSERT_TRUE(f->server->SendFrame(12, payload));
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(HasLine(*f->app, c.line)) << c.type << "\n" << f->app->Dump();
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Listeners, EndsOfAConnectionAndTheReconnection) {
  // A kick ends the connection without a reason; a broken connection with
  // "connection error"; each time the program dials again at once, logs a
  // failed dial, and is connected again once the server answers.
  auto f = Connect();
  ASSERT_TRUE(f);
  auto& app = *f->app;
  auto& s = *f->server;
  MumbleProto::UserRemove kick;
  kick.set_session(1);
  kick.set_actor(1);
  kick.set_reason("out");
  ASSERT_TRUE(s.Send(kick));
  s.Close();
  EXPECT_TRUE(HasLine(app, "Disconnected"));
  EXPECT_TRUE(f->notes.WaitFor("disconnect|me|"));
  // The redial arrives at once; this one is cut before the handshake.
  ASSERT_TRUE(s.Accept(std::chrono::seconds(20)));
  s.Close();
  EXPECT_TRUE(app.WaitUntil([&] {
    for (const auto& l : app.OutputLines())
      if (l.find("Disconnected") == std::string::npos && l.find("Connected") == std::string::npos &&
          l.find("Welcome") == std::string::npos)
        return true;  // the failed dial's line
    return false;
  }));
  EXPECT_EQ(app.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }), false);
  // The next attempt (after the short test interval) gets a whole session.
  ASSERT_TRUE(Play(s, "again"));
  EXPECT_TRUE(HasLine(app, "Welcome message: again"));
  EXPECT_TRUE(app.WaitUntil([&] {
    return app
        .OnLoop([](tolvan::Tolvan& t) { return t.session().Connected() && t.session().Stream() != nullptr; })
        .value_or(false);
  }));
  // Now the connection breaks.
  s.Close();
  EXPECT_TRUE(HasLine(app, "Disconnected: connection error"));
  EXPECT_TRUE(f->notes.WaitFor("disconnect|me|connection error"));
  ASSERT_TRUE(Play(s, "third"));
  EXPECT_TRUE(HasLine(app, "Welcome message: third"));
}

TEST(Listeners, ADropWhileTransmittingStopsTheCaptureAndANewStreamReplacesTheOld) {
  auto f = Connect();
  ASSERT_TRUE(f);
  auto& app = *f->app;
  auto& s = *f->server;
  const int statusRow = 30 - 2;
  ASSERT_TRUE(app.Command("micup"));
  ASSERT_TRUE(app.WaitForRow(statusRow, " Tx  ")) << app.Dump();
  ASSERT_TRUE(f->notes.WaitFor("micup|me|"));
  auto old =
      app.OnLoop([](tolvan::Tolvan& t) { return std::weak_ptr<quorleopenal::Stream>(t.session().Stream()); });
  ASSERT_TRUE(old && !old->expired());

  s.Close();
  EXPECT_TRUE(HasLine(app, "Disconnected: connection error"));
  EXPECT_TRUE(app.WaitForRow(statusRow, " Idle ")) << app.Dump();
  auto state = app.OnLoop([](tolvan::Tolvan& t) {
    return std::make_pair(t.screen().talk().Transmitting(), t.session().Stream() == nullptr);
  });
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->first);
  EXPECT_TRUE(state->second) << "the ended connection's stream is gone";
  // Nobody else holds it: its devices and capture are closed.
  EXPECT_TRUE(old->expired());

  ASSERT_TRUE(Play(s, "back"));
  ASSERT_TRUE(HasLine(app, "Welcome message: back"));
  ASSERT_TRUE(app.WaitUntil([&] {
    return app.OnLoop([](tolvan::Tolvan& t) { return t.session().Stream() != nullptr; }).value_or(false);
  }));
  // The talk command works on the new stream.
  ASSERT_TRUE(app.Command("toggle"));
  EXPECT_TRUE(app.WaitForRow(statusRow, " Tx  ")) << app.Dump();
  ASSERT_TRUE(app.Command("micdown"));
  EXPECT_TRUE(app.WaitForRow(statusRow, " Idle ")) << app.Dump();
  EXPECT_TRUE(f->notes.WaitFor("micdown|me|"));
  // The drop itself sent no "micdown": exactly one, from the command.
  int micdowns = 0;
  for (const auto& l : f->notes.Lines()) micdowns += l == "micdown|me|";
  EXPECT_EQ(micdowns, 1);
}

// What the status row shows: whether its right end is the insecure label in
// notice colours, and what the status label's own cells show left of it.
struct StatusRow {
  bool insecure = false;
  bool statusColoursUpToTheLabel = false;
};
StatusRow ReadStatusRow(App& app, int width, int row) {
  constexpr std::string_view kLabel = " insecure ";
  const int at = width - static_cast<int>(kLabel.size());
  StatusRow r;
  const std::string text = app.Row(row);
  r.insecure = text.ends_with(kLabel);
  for (int x = at; x < width && r.insecure; ++x) {
    const uiterm::Cell c = app.Screen().Front(x, row);
    r.insecure = c.fg == (uiterm::ColorWhite | uiterm::AttrBold) && c.bg == uiterm::ColorRed;
  }
  // The status label keeps its colours over the rest of the row (the whole
  // row when the label is not shown).
  const uiterm::Cell first = app.Screen().Front(0, row);
  r.statusColoursUpToTheLabel = true;
  for (int x = 1; x < (r.insecure ? at : width); ++x) {
    const uiterm::Cell c = app.Screen().Front(x, row);
    r.statusColoursUpToTheLabel = r.statusColoursUpToTheLabel && c.fg == first.fg && c.bg == first.bg;
  }
  return r;
}

TEST(Listeners, InsecureIsShownAtTheEndOfTheStatusRowWhileConnected) {
  auto f = Connect();
  ASSERT_TRUE(f);
  auto& app = *f->app;
  auto& s = *f->server;
  const int width = 100, statusRow = 30 - 2;
  auto shown = [&] { return app.WaitUntil([&] { return ReadStatusRow(app, width, statusRow).insecure; }); };
  ASSERT_TRUE(shown()) << app.Dump();
  EXPECT_TRUE(app.Row(statusRow).starts_with(" Idle ")) << app.Row(statusRow);
  EXPECT_EQ(app.Screen().Front(0, statusRow).bg, uiterm::ColorWhite);
  EXPECT_TRUE(ReadStatusRow(app, width, statusRow).statusColoursUpToTheLabel) << app.Dump();

  // Another status text leaves the label in place (the microphone level: a
  // capture started and stopped would cost seconds under the sanitizers).
  ASSERT_TRUE(app.Command("micvoldown"));
  ASSERT_TRUE(app.WaitForRow(statusRow, " Mic 90% ")) << app.Dump();
  EXPECT_TRUE(ReadStatusRow(app, width, statusRow).insecure) << app.Dump();
  EXPECT_TRUE(ReadStatusRow(app, width, statusRow).statusColoursUpToTheLabel) << app.Dump();

  // Not connected: nothing is insecure, the status label has the row again.
  s.Close();
  ASSERT_TRUE(HasLine(app, "Disconnected: connection error"));
  ASSERT_TRUE(app.WaitUntil([&] {
    const StatusRow r = ReadStatusRow(app, width, statusRow);
    return !r.insecure && r.statusColoursUpToTheLabel;
  })) << app.Dump();
  EXPECT_EQ(app.Row(statusRow).find("insecure"), std::string::npos) << app.Row(statusRow);

  // It comes back with the next connection, and stays across a resize.
  ASSERT_TRUE(Play(s, "back"));
  ASSERT_TRUE(HasLine(app, "Welcome message: back"));
  ASSERT_TRUE(shown()) << app.Dump();
  app.Resize(60, 20);
  EXPECT_TRUE(app.WaitUntil([&] { return ReadStatusRow(app, 60, 20 - 2).insecure; })) << app.Dump();
  EXPECT_TRUE(ReadStatusRow(app, 60, 20 - 2).statusColoursUpToTheLabel) << app.Dump();
}

}  // namespace
}  // namespace tolvantest

namespace tolvantest {
namespace {

// The tree as the program shows it: level and text of every line.
std::vector<std::pair<int, std::string>> ShownTree(App& app) {
  return app
      .OnLoop([](tolvan::Tolvan& t) {
        t.screen().tree().Widget().Rebuild();
        std::vector<std::pair<int, std::string>> out;
        for (const auto& l :
             t.screen().tree().Widget().Lines().value_or(std::vector<uiterm::RenderedTreeItem>{}))
          out.emplace_back(l.Level, l.Item->String());
        return out;
      })
      .value_or(std::vector<std::pair<int, std::string>>{});
}

// A server whose channels' parents would form loops (A under C, C under
// A; a channel under itself; the root under a child): the program keeps
// showing a tree with every channel on one line, and goes on working.
TEST(Listeners, ParentLoopsFromTheServerShowEveryChannelOnce) {
  auto f = Connect("");
  ASSERT_TRUE(f);
  auto& s = *f->server;
  auto channel = [](uint32_t id, std::optional<uint32_t> parent, const std::string& name) {
    MumbleProto::ChannelState c;
    c.set_channel_id(id);
    if (parent) c.set_parent(*parent);
    if (!name.empty()) c.set_name(name);
    return c;
  };
  // Root(0) > B(1) > A(2) > C(3), then the loops.
  ASSERT_TRUE(s.Send(channel(2, 1, "A")));
  ASSERT_TRUE(s.Send(channel(3, 2, "C")));
  ASSERT_TRUE(s.Send(channel(2, 3, "")));  // A under its own child C
  ASSERT_TRUE(s.Send(channel(1, 1, "")));  // B under itself
  ASSERT_TRUE(s.Send(channel(0, 3, "")));  // the root under a grandchild
  ASSERT_TRUE(s.Send(User(2, "eve", 3)));
  const std::vector<std::pair<int, std::string>> want = {
      {0, "#Root"}, {1, "me"}, {1, "#B"}, {2, "#A"}, {3, "#C"}, {4, "eve"},
  };
  EXPECT_TRUE(App::WaitUntil([&] { return ShownTree(*f->app) == want; })) << [&] {
    std::string out;
    for (const auto& [level, text] : ShownTree(*f->app)) out += std::to_string(level) + " " + text + "\n";
    return out;
  }();
  // Still connected and still routing: a message to the own channel.
  MumbleProto::TextMessage m;
  m.set_actor(2);
  m.add_channel_id(0);
  m.set_message("still here");
  ASSERT_TRUE(s.Send(m));
  EXPECT_TRUE(HasLine(*f->app, "eve: still here"));
}

}  // namespace
}  // namespace tolvantest

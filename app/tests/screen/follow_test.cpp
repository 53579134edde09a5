// The screen keeps up with the session: the tree's highlight stays on its
// item when others come and go above it, the input status is laid out for
// its text when it changes, a reconnection leaves focus, layout and the
// picked user agreeing with the new connection, and a message's line breaks
// make output lines. A scripted server plays exactly the changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mumble.pb.h"
#include "app_harness.h"
#include "quorle/user.h"
#include "scripted_app.h"
#include "testing/scripted.h"
#include "tolvan/tolvan.h"

namespace tolvantest {
namespace {

constexpr auto User = ScriptedUser;

// One connection: the root with the channel "Lobby" (1) below it, the own
// user "me", the others.
quorle::Status Play(quorletest::ScriptedServer& s, const std::vector<MumbleProto::UserState>& others) {
  return PlayConnection(s, {ScriptedChannel(1, 0, "Lobby")}, others);
}

struct Fixture {
  std::unique_ptr<quorletest::ScriptedServer> server;
  std::unique_ptr<App> app;
};

std::unique_ptr<Fixture> Connect(const std::vector<MumbleProto::UserState>& others, int width = 40) {
  auto f = std::make_unique<Fixture>();
  auto s = quorletest::ScriptedServer::Listen();
  if (!s) return nullptr;
  f->server = std::move(*s);
  AppOptions o = ScriptedAppOptions(*f->server);
  o.width = width;
  o.height = 12;
  auto a = App::Start(o);
  if (!a) return nullptr;
  f->app = std::move(*a);
  if (!Play(*f->server, others)) return nullptr;
  if (!f->app->WaitForOutput("Connected to ")) return nullptr;
  return f;
}

std::string Active(App& app) {
  return app.OnLoop([](tolvan::Tolvan& t) { return t.screen().Ui().Active(); }).value_or("(loop gone)");
}

// The highlighted line of the tree, as its text ("" for none).
std::string Highlighted(App& app) {
  return app
      .OnLoop([](tolvan::Tolvan& t) -> std::string {
        auto& tree = t.screen().tree().Widget();
        const auto lines = tree.Lines().value_or(std::vector<uiterm::RenderedTreeItem>{});
        const int at = tree.ActiveLine();
        if (at < 0 || static_cast<size_t>(at) >= lines.size()) return "";
        return lines[static_cast<size_t>(at)].Item->String();
      })
      .value_or("");
}

int LineOf(App& app, const std::string& text) {
  return app
      .OnLoop([&](tolvan::Tolvan& t) {
        const auto lines =
            t.screen().tree().Widget().Lines().value_or(std::vector<uiterm::RenderedTreeItem>{});
        for (size_t k = 0; k < lines.size(); ++k)
          if (lines[k].Item->String() == text) return static_cast<int>(k);
        return -1;
      })
      .value_or(-1);
}

TEST(Follow, TheHighlightStaysOnItsItemWhenOthersComeAbove) {
  auto f = Connect({User(2, "zed", 0)});
  ASSERT_TRUE(f);
  auto& app = *f->app;
  app.Key(uiterm::KeyTab.value);
  ASSERT_TRUE(app.WaitUntil([&] { return Active(app) == "tree" && LineOf(app, "zed") >= 0; }));
  const int zed = LineOf(app, "zed");
  app.OnLoop([zed](tolvan::Tolvan& t) { t.screen().tree().Widget().SetActiveLine(zed, false); });
  ASSERT_EQ(Highlighted(app), "zed");

  // Users sort by name: adam and bea come above zed; the highlight stays on
  // zed, on its new line, and so do the keys that act on it.
  ASSERT_TRUE(f->server->Send(User(3, "adam", 0)));
  ASSERT_TRUE(f->server->Send(User(4, "bea", 0)));
  ASSERT_TRUE(app.WaitUntil([&] { return LineOf(app, "bea") >= 0; }));
  EXPECT_EQ(Highlighted(app), "zed");
  EXPECT_EQ(LineOf(app, "zed"), zed + 2);
  app.Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(app.WaitUntil([&] {
    return app.OnLoop([](tolvan::Tolvan& t) { return t.screen().chat().GetInputStatus(); }) == "[@zed]";
  }));

  // zed leaves: the highlight goes to the nearest line still there (the
  // channel below it).
  app.Key(uiterm::KeyTab.value);
  ASSERT_TRUE(app.WaitUntil([&] { return Active(app) == "tree"; }));
  MumbleProto::UserRemove gone;
  gone.set_session(2);
  ASSERT_TRUE(f->server->Send(gone));
  ASSERT_TRUE(app.WaitUntil([&] { return LineOf(app, "zed") < 0; }));
  EXPECT_EQ(Highlighted(app), "#Lobby");
}

TEST(Follow, TheInputStatusIsLaidOutForItsTextAtOnce) {
  auto f = Connect({});
  ASSERT_TRUE(f);
  auto& app = *f->app;
  app.Type("hi");
  ASSERT_TRUE(app.WaitForRow(11, "[Root] hi" + std::string(31, ' '))) << app.Dump();
  // Moved to the Lobby, then the Lobby renamed (with wide characters): the
  // input line moves along each time, no resize needed.
  MumbleProto::UserState moved;
  moved.set_session(1);
  moved.set_channel_id(1);
  ASSERT_TRUE(f->server->Send(moved));
  EXPECT_TRUE(app.WaitForRow(11, "[Lobby] hi" + std::string(30, ' '))) << app.Dump();
  MumbleProto::ChannelState renamed;
  renamed.set_channel_id(1);
  renamed.set_name("Lobby2 中文");
  ASSERT_TRUE(f->server->Send(renamed));
  // "[Lobby2 中文]" takes 13 cells; the input line starts after a space.
  EXPECT_TRUE(app.WaitForRow(11, "[Lobby2 中文] hi" + std::string(24, ' '))) << app.Dump();
  const auto cursor = app.Screen().FrontCursor();
  EXPECT_EQ(cursor.x, 16);
  EXPECT_EQ(cursor.y, 11);
}

TEST(Follow, AReconnectionLeavesFocusLayoutAndThePickAgreeing) {
  auto f = Connect({User(2, "bob", 0), User(3, "carol", 0)});
  ASSERT_TRUE(f);
  auto& app = *f->app;
  auto pick = [&](const std::string& name) {
    return app
        .OnLoop([name](tolvan::Tolvan& t) {
          quorle::UserPtr u;
          t.session().Client()->Do([&] { u = t.session().Client()->Users.Find(name); });
          t.screen().chat().SetSelectedUser(u);
          return u != nullptr;
        })
        .value_or(false);
  };
  struct Picked {
    std::string name;
    uint32_t session = 0;
    bool current = false;
    std::string status;
  };
  auto picked = [&] {
    return app
        .OnLoop([](tolvan::Tolvan& t) {
          Picked p;
          const auto& u = t.screen().chat().SelectedUser();
          if (u) {
            const auto c = u->GetClient();
            if (c)
              c->Do([&] { p.name = u->Name; });
            else
              p.name = u->Name;  // a closed client writes it no more
            p.session = u->Session;
            p.current = c && c == t.session().Client();
          }
          p.status = t.screen().chat().GetInputStatus();
          return p;
        })
        .value_or(Picked{});
  };
  ASSERT_TRUE(pick("bob"));
  // The tree in view when the connection breaks.
  app.Key(uiterm::KeyTab.value);
  ASSERT_TRUE(app.WaitUntil([&] { return Active(app) == "tree"; }));
  ASSERT_TRUE(app.WaitForText("#Root")) << app.Dump();

  // The server goes; the program dials again at once and finds bob under
  // another session number.
  f->server->Close();
  ASSERT_TRUE(Play(*f->server, {User(7, "bob", 1)}));
  ASSERT_TRUE(app.WaitUntil([&] {
    size_t n = 0;
    for (const auto& l : app.OutputLines()) n += l.find("] Connected to ") != std::string::npos;
    return n == 2;
  })) << app.Dump();
  ASSERT_TRUE(app.WaitUntil([&] { return picked().session == 7; })) << app.Dump();
  Picked p = picked();
  EXPECT_EQ(p.name, "bob");
  EXPECT_TRUE(p.current) << "the new client's record, not the old one";
  EXPECT_EQ(p.status, "[@bob]");
  // The focus is on the input line and the screen shows the output, not
  // the tree.
  EXPECT_EQ(Active(app), "input");
  EXPECT_TRUE(app.WaitForGone("#Root")) << app.Dump();
  EXPECT_TRUE(app.WaitForText("] Connected to ")) << app.Dump();

  // Once more, without bob: the pick is dropped, text goes to the channel.
  f->server->Close();
  ASSERT_TRUE(Play(*f->server, {User(8, "carol", 0)}));
  ASSERT_TRUE(app.WaitUntil([&] { return picked().name.empty(); })) << app.Dump();
  EXPECT_EQ(picked().status, "[Root]");
}

TEST(Follow, AMessagesLineBreaksMakeOutputLines) {
  auto f = Connect({User(2, "bob", 0)}, 40);
  ASSERT_TRUE(f);
  auto& app = *f->app;
  MumbleProto::TextMessage m;
  m.set_actor(2);
  m.add_channel_id(0);
  m.set_message("one<br>two<br><br><br>  <br>three 中文");
  ASSERT_TRUE(f->server->Send(m));
  ASSERT_TRUE(app.WaitForText("three")) << app.Dump();
  const auto rows = app.Rows();
  int first = -1;
  for (size_t y = 0; y < rows.size(); ++y)
    if (rows[y].find("] bob: one") != std::string::npos) first = static_cast<int>(y);
  ASSERT_GE(first, 0) << app.Dump();
  // Under the sender, indented; the run of blank lines is one.
  const std::string indent(13, ' ');
  ASSERT_LT(first + 3, static_cast<int>(rows.size()));
  EXPECT_EQ(rows[static_cast<size_t>(first) + 1], indent + "two" + std::string(40 - 16, ' '));
  EXPECT_EQ(rows[static_cast<size_t>(first) + 2], std::string(40, ' '));
  EXPECT_EQ(rows[static_cast<size_t>(first) + 3], indent + "three 中文" + std::string(40 - 13 - 10, ' '));
}

}  // namespace
}  // namespace tolvantest

// The whole screen on the in-memory grid, against the real server, with
// clients of the library as the other people: layout, focus, resize, the
// channel tree and its keys, chat, time stamps and scrolling.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numbers>
#include <regex>
#include <sstream>

#include "app_harness.h"
#include "config/user_config.h"
#include "quorle/config.h"
#include "quorle/event.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/dial.h"
#include "testing/events.h"
#include "testing/murmur.h"
#include "tolvan/screen/tree_item.h"
#include "uiterm/keys.h"

namespace tolvantest {
namespace {

using uiterm::Cell;

// The texts a peer received, in order.
std::vector<std::string> Texts(const quorletest::EventLog& log) {
  std::vector<std::string> out;
  for (const auto& t : log.Texts()) out.push_back(t.event.Message);
  return out;
}

bool WaitForText(const quorletest::EventLog& log, const std::string& text) {
  return log.WaitFor(
      [&](const quorletest::EventLog& l) {
        return std::any_of(l.texts().begin(), l.texts().end(),
                           [&](const auto& t) { return t.event.Message == text; });
      },
      kWait);
}

// A peer with a log of what it receives; the client is null if the dial failed.
std::unique_ptr<quorletest::Dialled> Dial(const quorletest::MurmurServer& server, const std::string& name) {
  auto p = std::make_unique<quorletest::Dialled>();
  auto r = p->Dial(server.Address(), name);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Message());
  return p;
}

// The channel of that name under parent, in client's mirror, once it is there.
quorle::ChannelPtr WaitChannel(const quorle::ClientPtr& client, const std::string& path) {
  quorle::ChannelPtr found;
  App::WaitUntil([&] {
    client->Do([&] {
      std::vector<std::string> names;
      for (size_t b = 0, e; b <= path.size(); b = e + 1) {
        e = path.find('/', b);
        if (e == std::string::npos) e = path.size();
        names.push_back(path.substr(b, e - b));
      }
      found = client->Channels.Find(names);
    });
    return found != nullptr;
  });
  return found;
}

// The channel a user of that name is in, as client sees it ("" if none).
std::string ChannelOf(const quorle::ClientPtr& client, const std::string& user) {
  std::string name;
  client->Do([&] {
    if (auto u = client->Users.Find(user); u && u->Channel) name = u->Channel->Name;
  });
  return name;
}

std::unique_ptr<App> StartApp(AppOptions o) {
  auto server = quorletest::MurmurServer::Shared();
  EXPECT_TRUE(server) << server.error().Message();
  if (!server) return nullptr;
  o.address = (*server)->Address();
  auto app = App::StartConnected(o);
  EXPECT_TRUE(app) << app.error().Message();
  if (!app) return nullptr;
  return std::move(*app);
}

// What the loop does after the connection and the server's changes: the
// input status for the own channel, the layout, the tree afresh.
void Settle(App& app) {
  app.OnLoop([](tolvan::Tolvan& t) {
    t.screen().chat().RefreshInputStatus();
    const auto [w, h] = t.screen().Ui().Size();
    t.screen().OnUiResize(t.screen().Ui(), w, h);
    t.screen().tree().Widget().Rebuild();
    t.screen().Ui().Refresh();
  });
}

std::vector<std::pair<int, std::string>> TreeLines(App& app) {
  return app
      .OnLoop([](tolvan::Tolvan& t) {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& l :
             t.screen().tree().Widget().Lines().value_or(std::vector<uiterm::RenderedTreeItem>{}))
          out.emplace_back(l.Level, l.Item->String());
        return out;
      })
      .value_or(std::vector<std::pair<int, std::string>>{});
}

int LineOf(App& app, const std::string& text) {
  const auto lines = TreeLines(app);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].second == text) return static_cast<int>(i);
  return -1;
}

std::string Pad(std::string s, size_t w) {
  s.resize(w, ' ');
  return s;
}

TEST(Screen, LayoutFocusResizeAndNarrowTerminals) {
  AppOptions o;
  o.username = "layout";
  o.width = 40;
  o.height = 12;
  auto app = StartApp(o);
  ASSERT_TRUE(app);
  // The screen as the connection left it: no help from the test.
  ASSERT_TRUE(app->WaitForRow(11, "[Root]")) << app->Dump();
  app->Type("hey");
  ASSERT_TRUE(app->WaitForRow(11, "hey")) << app->Dump();
  // Row 0: the logo; rows 1 to 8: the log; row 9 blank; row 10 the status
  // line; row 11: the input status, a blank column, the input line.
  EXPECT_EQ(app->Row(0), Pad("Tolvan", 40));
  EXPECT_EQ(app->Screen().Front(0, 0),
            (Cell{U'T', uiterm::ColorWhite | uiterm::AttrBold, uiterm::ColorMagenta}));
  EXPECT_EQ(app->Row(9), Pad("", 40));
  EXPECT_EQ(app->Row(10), Pad(" Idle", 40));
  for (int x : {0, 1, 39}) EXPECT_EQ(app->Screen().Front(x, 10).bg, uiterm::ColorWhite) << x;
  EXPECT_EQ(app->Screen().Front(1, 10).fg, uiterm::ColorBlack);
  EXPECT_EQ(app->Row(11), Pad("[Root] hey", 40));
  EXPECT_EQ(app->Screen().Front(5, 11), (Cell{U']', uiterm::ColorBlack, uiterm::ColorWhite}));
  EXPECT_EQ(app->Screen().Front(7, 11), (Cell{U'h', uiterm::ColorWhite, uiterm::ColorBlack}));
  EXPECT_EQ(app->Screen().FrontCursor(), (uiterm::CursorPos{10, 11}));

  // The focus key shows the tree in the main area and hides the log; the
  // tree takes the cursor only while focused.
  app->Key(uiterm::KeyTab.value);
  ASSERT_TRUE(app->WaitForRow(1, "#Root")) << app->Dump();
  EXPECT_TRUE(app->WaitForText("  layout"));
  EXPECT_EQ(app->Screen().FrontCursor(), (uiterm::CursorPos{0, 1}));
  app->Key(uiterm::KeyTab.value);
  ASSERT_TRUE(app->WaitForGone("#Root")) << app->Dump();
  EXPECT_EQ(app->Screen().FrontCursor(), (uiterm::CursorPos{10, 11}));

  // A resize lays the screen out again.
  app->Resize(30, 8);
  ASSERT_TRUE(app->WaitForRow(7, "[Root] hey")) << app->Dump();
  EXPECT_EQ(app->Row(6), Pad(" Idle", 30));
  EXPECT_EQ(app->Row(0), Pad("Tolvan", 30));
  // Height 4 or less: no main area, the status and input rows still placed.
  struct Small {
    int h;
    std::vector<std::string> rows;
  } smalls[] = {
      {4, {"Tolvan", "", " Idle", "[Root] hey"}},
      {3, {"Tolvan", " Idle", "[Root] hey"}},
      {2, {" Idle", "[Root] hey"}},
  };
  for (const auto& s : smalls) {
    app->Resize(30, s.h);
    ASSERT_TRUE(app->WaitUntil([&] {
      return app->Screen().Height() == s.h && app->Row(s.h - 1) == Pad("[Root] hey", 30);
    })) << s.h
        << "\n"
        << app->Dump();
    std::vector<std::string> want;
    for (const auto& r : s.rows) want.push_back(Pad(r, 30));
    EXPECT_EQ(app->Rows(), want) << s.h;
  }

  // The input status: 20 bytes stay whole, more are cut to 17 and "...]";
  // wider than the terminal, the input line starts past the edge.
  app->Resize(30, 8);
  const std::string twenty = "[" + std::string(18, 'x') + "]";
  auto shown = app->OnLoop([&](tolvan::Tolvan& t) {
    t.screen().chat().UpdateInputStatus(twenty);
    std::string a = t.screen().chat().GetInputStatus();
    t.screen().chat().UpdateInputStatus("[@" + std::string(25, 'y') + "]");
    return std::make_pair(a, t.screen().chat().GetInputStatus());
  });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first, twenty);
  EXPECT_EQ(shown->second, "[@" + std::string(15, 'y') + "...]");
  app->Resize(15, 8);
  ASSERT_TRUE(app->WaitUntil([&] { return app->Row(7) == "[@" + std::string(13, 'y'); })) << app->Dump();
  EXPECT_EQ(app->Rows()[7].find("hey"), std::string::npos);
}

TEST(Screen, TreeOrderEnterAndChat) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  auto admin = (*server)->DialSuperUser();
  ASSERT_TRUE(admin) << admin.error().Message();
  // #T holds the users bob and Alice and the sub-channels b and A.
  quorle::ChannelPtr root;
  (*admin)->Do([&] { root = (*admin)->Channels.Find({}); });
  ASSERT_TRUE(root);
  root->Add("T", false);
  auto t = WaitChannel(*admin, "T");
  ASSERT_TRUE(t);
  t->Add("b", false);
  t->Add("A", false);
  ASSERT_TRUE(WaitChannel(*admin, "T/b"));
  ASSERT_TRUE(WaitChannel(*admin, "T/A"));
  auto bob = Dial(**server, "bob"), alice = Dial(**server, "Alice");
  ASSERT_TRUE(bob->client && alice->client);
  for (auto* p : {bob.get(), alice.get()}) {
    auto ch = WaitChannel(p->client, "T");
    ASSERT_TRUE(ch);
    quorle::UserPtr self;
    p->client->Do([&] { self = p->client->Self; });
    self->Move(*ch);
  }
  ASSERT_TRUE(
      App::WaitUntil([&] { return ChannelOf(*admin, "bob") == "T" && ChannelOf(*admin, "Alice") == "T"; }));

  AppOptions o;
  o.username = "me";
  auto app = StartApp(o);
  ASSERT_TRUE(app);
  ASSERT_TRUE(App::WaitUntil([&] {
    Settle(*app);
    return LineOf(*app, "#T") >= 0 && LineOf(*app, "Alice") >= 0 && LineOf(*app, "bob") >= 0;
  }));
  const int at = LineOf(*app, "#T");
  auto lines = TreeLines(*app);
  ASSERT_GE(lines.size(), static_cast<size_t>(at + 5));
  const int level = lines[at].first + 1;
  EXPECT_EQ(lines[at + 1], std::make_pair(level, std::string("Alice")));
  EXPECT_EQ(lines[at + 2], std::make_pair(level, std::string("bob")));
  EXPECT_EQ(lines[at + 3], std::make_pair(level, std::string("#A")));
  EXPECT_EQ(lines[at + 4], std::make_pair(level, std::string("#b")));

  auto pressOn = [&](const std::string& line, uiterm::Key key) {
    app->Key(uiterm::KeyTab.value);
    ASSERT_TRUE(app->WaitUntil(
        [&] { return app->OnLoop([](tolvan::Tolvan& t) { return t.screen().Ui().Active(); }) == "tree"; }));
    const int n = LineOf(*app, line);
    ASSERT_GE(n, 0) << line;
    app->OnLoop([n](tolvan::Tolvan& t) { t.screen().tree().Widget().SetActiveLine(n, false); });
    app->Key(key.value);
  };
  auto active = [&] {
    return app->OnLoop([](tolvan::Tolvan& t) { return t.screen().Ui().Active(); }).value_or("");
  };
  auto status = [&] {
    return app->OnLoop([](tolvan::Tolvan& t) { return t.screen().chat().GetInputStatus(); }).value_or("");
  };

  // Enter on a channel moves the own user there (the server confirms), and
  // the chat has the focus again.
  pressOn("#A", uiterm::KeyEnter);
  ASSERT_TRUE(App::WaitUntil([&] { return ChannelOf(alice->client, "me") == "A"; }));
  EXPECT_TRUE(App::WaitUntil([&] { return active() == "input"; }));
  // The server's confirmation moves the input status along.
  EXPECT_TRUE(App::WaitUntil([&] { return status() == "[A]"; }));

  // Enter on a user selects it for private messages; a typed line goes to
  // that user alone, as HTML that shows what was typed, and the echo is the
  // typed line.
  pressOn("Alice", uiterm::KeyEnter);
  EXPECT_TRUE(App::WaitUntil([&] { return status() == "[@Alice]" && active() == "input"; }));
  app->Type("<b>psst</b>");
  app->Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(WaitForText(*alice->log, "&lt;b&gt;psst&lt;/b&gt;"));
  EXPECT_TRUE(app->WaitForOutput("] pm/me/Alice: <b>psst</b>"));
  // Enter on the selected user deselects it: typed text goes to the own
  // channel again.
  pressOn("Alice", uiterm::KeyEnter);
  EXPECT_TRUE(App::WaitUntil([&] { return status() == "[A]" && active() == "input"; }));

  // Chat to the own channel: bob joins A and reads what was typed.
  {
    auto a = WaitChannel(bob->client, "T/A");
    quorle::UserPtr self;
    bob->client->Do([&] { self = bob->client->Self; });
    self->Move(*a);
    ASSERT_TRUE(App::WaitUntil([&] { return ChannelOf(*admin, "bob") == "A"; }));
  }
  struct Typed {
    std::string text, sent, echo;
  } typed[] = {
      {"fish &amp; chips", "fish &amp;amp; chips", "me: fish &amp; chips"},
      {"5 &gt; 3", "5 &amp;gt; 3", "me: 5 &gt; 3"},
      {"a < b", "a &lt; b", "me: a < b"},
  };
  for (const auto& c : typed) {
    app->Type(c.text);
    app->Key(uiterm::KeyEnter.value);
    EXPECT_TRUE(WaitForText(*bob->log, c.sent)) << c.text;
    EXPECT_TRUE(app->WaitForOutput("] " + c.echo)) << c.text;
  }
  // Alice, in T, heard none of the channel messages; an empty line sends
  // nothing and adds no line.
  const auto before = app->OutputLines().size();
  app->Key(uiterm::KeyEnter.value);
  app->Type("last");
  app->Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(WaitForText(*bob->log, "last"));
  EXPECT_TRUE(app->WaitForOutput("] me: last"));
  EXPECT_EQ(app->OutputLines().size(), before + 1);
  EXPECT_EQ(Texts(*alice->log), std::vector<std::string>{"&lt;b&gt;psst&lt;/b&gt;"});
  EXPECT_EQ(Texts(*bob->log).size(), 4u);

  // Every output line starts with the local time.
  const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] .*)");
  for (const auto& l : app->OutputLines()) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  ASSERT_TRUE(app->Quit());
  for (auto* p : {bob.get(), alice.get()}) (void)p->client->Disconnect();
  (void)(*admin)->Disconnect();
}

TEST(Screen, TimestampsScrollingAndBindings) {
  AppOptions o;
  o.username = "scroller";
  o.width = 30;
  o.height = 10;  // six rows of log
  o.configYAML =
      "hotkeys:\n"
      "  toggletimestamps: f3\n"
      "  switchviews: null\n"
      "  clearoutput: f4\n"
      "  scrollup: pgup\n"
      "  scrolldown: pgdn\n"
      "  scrolltotop: home\n"
      "  scrolltobottom: end\n";
  auto app = StartApp(o);
  ASSERT_TRUE(app);
  Settle(*app);
  // The connection's own lines come first; the log then holds only these.
  ASSERT_TRUE(app->WaitForOutput("Welcome message: "));
  app->OnLoop([](tolvan::Tolvan& t) { t.screen().chat().Output().Clear(); });
  auto add = [&](int from, int to) {
    app->OnLoop([from, to](tolvan::Tolvan& t) {
      for (int i = from; i < to; ++i) t.screen().chat().AddOutputLine(fmt::format("line {}", i));
    });
  };
  auto logRows = [&] {
    std::vector<std::string> r;
    for (int y = 1; y <= 6; ++y) r.push_back(app->Row(y));
    return r;
  };
  add(0, 20);
  ASSERT_TRUE(app->WaitForRow(6, "line 19"));
  EXPECT_TRUE(std::regex_match(app->Row(6), std::regex(R"(\[\d\d:\d\d:\d\d\] line 19 *)"))) << app->Row(6);
  // Hidden and shown again.
  app->Key(uiterm::KeyF3.value);
  ASSERT_TRUE(app->WaitForRow(6, Pad("line 19", 30))) << app->Dump();
  EXPECT_EQ(app->Row(1), Pad("line 14", 30));
  app->Key(uiterm::KeyF3.value);
  ASSERT_TRUE(app->WaitUntil([&] { return app->Row(6).starts_with("["); })) << app->Dump();
  app->Key(uiterm::KeyF3.value);
  ASSERT_TRUE(app->WaitForRow(6, Pad("line 19", 30)));

  // A page back is the height less one line: the top line (14) is now at
  // the bottom. Scrolled back, new lines do not move the view, and the
  // status row counts them.
  app->Key(uiterm::KeyPgup.value);
  ASSERT_TRUE(app->WaitForRow(6, Pad("line 14", 30))) << app->Dump();
  EXPECT_EQ(app->Row(1), Pad("line 9", 30));
  const auto held = logRows();
  add(20, 30);
  ASSERT_TRUE(app->WaitUntil([&] { return app->OutputLines().size() == 30; }));
  app->OnLoop([](tolvan::Tolvan& t) { t.screen().Ui().Refresh(); });
  EXPECT_EQ(logRows(), held);
  EXPECT_TRUE(app->WaitForRow(8, Pad(" Idle ", 10) + " 10 new lines below ")) << app->Dump();
  // To the top, and each page down moves the view by five lines; the
  // count stays until the newest line is in view.
  app->Key(uiterm::KeyHome.value);
  ASSERT_TRUE(app->WaitForRow(1, Pad("line 0", 30))) << app->Dump();
  app->Key(uiterm::KeyPgdn.value);
  ASSERT_TRUE(app->WaitForRow(1, Pad("line 5", 30))) << app->Dump();
  EXPECT_NE(app->Row(8).find("10 new lines below"), std::string::npos) << app->Dump();
  app->Key(uiterm::KeyEnd.value);
  ASSERT_TRUE(app->WaitForRow(6, Pad("line 29", 30))) << app->Dump();
  EXPECT_TRUE(app->WaitForRow(8, Pad(" Idle ", 30))) << app->Dump();
  // Sending a message brings a scrolled-back view to the newest line, so
  // the echo shows.
  app->Key(uiterm::KeyPgup.value);
  ASSERT_TRUE(app->WaitForRow(6, Pad("line 24", 30))) << app->Dump();
  app->Type("hello");
  app->Key(uiterm::KeyEnter.value);
  ASSERT_TRUE(app->WaitUntil([&] { return app->Row(6).find("scroller: hello") != std::string::npos; }))
      << app->Dump();
  EXPECT_TRUE(app->WaitForRow(8, Pad(" Idle ", 30))) << app->Dump();

  // An unbound action does nothing: no focus key here. The clear key is
  // bound to emptying the log.
  app->Key(uiterm::KeyTab.value);
  app->Key(uiterm::KeyF4.value);
  ASSERT_TRUE(app->WaitForGone("line 29")) << app->Dump();
  EXPECT_EQ(app->OnLoop([](tolvan::Tolvan& t) { return t.screen().Ui().Active(); }), "input");
  EXPECT_TRUE(app->OutputLines().empty());

  // A message without a sender is shown unchanged; a private one from the
  // server names it; the sender's text is converted and trimmed.
  app->OnLoop([](tolvan::Tolvan& t) {
    quorle::UserPtr self;
    t.session().Client()->Do([&] { self = t.session().Client()->Self; });
    t.screen().chat().AddOutputMessage(nullptr, "<i>raw</i> &amp;");
    t.screen().chat().AddOutputPrivateMessage(nullptr, *self, "  <p>hi</p>  ");
    t.screen().chat().AddOutputMessage(self.get(), " x &lt; y &#8220;q&#8221; ");
  });
  EXPECT_TRUE(app->WaitForOutput("] <i>raw</i> &amp;"));
  EXPECT_TRUE(app->WaitForOutput("] pm/Server/scroller: hi"));
  EXPECT_TRUE(app->WaitForOutput("] scroller: x &lt; y \"q\""));
}

// The volume keys on a speaking user: the worked sequence in the user's
// record and on their playback source (the stream's gain), stored in the file after each press.
TEST(Screen, VolumeKeysFollowTheWorkedSequence) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  AppOptions o;
  o.username = "listener";
  auto app = StartApp(o);
  ASSERT_TRUE(app);
  auto speaker = Dial(**server, "speaker");
  ASSERT_TRUE(speaker->client);
  ASSERT_NE(speaker->client->AudioEncoder(), nullptr);
  // The speaker's stored volume is in place before their first packet (the
  // event listener does this as users appear).
  auto speakerInApp = [&] {
    return app
        ->OnLoop([](tolvan::Tolvan& t) {
          quorle::UserPtr u;
          t.session().Client()->Do([&] {
            u = t.session().Client()->Users.Find("speaker");
            if (u) t.UserConfig().UpdateUser(*u);
          });
          return u;
        })
        .value_or(nullptr);
  };
  quorle::UserPtr user;
  ASSERT_TRUE(App::WaitUntil([&] { return (user = speakerInApp()) != nullptr; }));

  // Tone in real time, then silence long enough to tell transmissions apart.
  auto speak = [&](int frames) {
    auto q = speaker->client->AudioOutgoing();
    auto next = std::chrono::steady_clock::now();
    for (int f = 0; f < frames; ++f) {
      quorle::AudioBuffer b(quorle::AudioDefaultFrameSize);
      for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 440 * (f * 480.0 + i) / 48000));
      if (!q->Send(std::move(b))) return false;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
    q->Close();
    std::this_thread::sleep_for(600ms);
    return true;
  };
  ASSERT_TRUE(speak(100));
  ASSERT_TRUE(App::WaitUntil([&] { return user->AudioSource.load() != 0; }));
  auto state = [&] {
    return app
        ->OnLoop([&](tolvan::Tolvan& t) {
          const float gain = t.session().Stream() ? t.session().Stream()->Gain(*user).value_or(-1.0f) : -1.0f;
          return std::make_tuple(user->Boost.load(), user->Volume.load(), gain);
        })
        .value_or(std::make_tuple(uint16_t{0}, -1.0f, -1.0f));
  };

  ASSERT_EQ(state(), std::make_tuple(uint16_t{1}, 1.0f, 1.0f));
  auto stored = [&]() -> std::optional<config::eUser> {
    std::ifstream in(app->ConfigPath());
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = config::DecodeConfig(ss.str());
    if (!doc || !doc->Servers) return std::nullopt;
    for (const auto& s : *doc->Servers)
      for (const auto& u : s.Users)
        if (u.Username == "speaker") return u;
    return std::nullopt;
  };

  Settle(*app);
  app->Key(uiterm::KeyTab.value);
  ASSERT_TRUE(App::WaitUntil(
      [&] { return app->OnLoop([](tolvan::Tolvan& t) { return t.screen().Ui().Active(); }) == "tree"; }));
  const int line = LineOf(*app, "speaker");
  ASSERT_GE(line, 0);
  app->OnLoop([line](tolvan::Tolvan& t) { t.screen().tree().Widget().SetActiveLine(line, false); });
  struct Step {
    uiterm::Key key;
    uint16_t boost;
    float gain;
  } steps[] = {
      {uiterm::KeyF6, 2, 1.0f}, {uiterm::KeyF6, 3, 1.0f}, {uiterm::KeyF6, 4, 1.0f},
      {uiterm::KeyF5, 2, 1.0f}, {uiterm::KeyF5, 1, 1.0f}, {uiterm::KeyF5, 1, 0.9f},
  };
  for (const auto& s : steps) {
    app->Key(s.key.value);
    ASSERT_TRUE(App::WaitUntil([&] {
      const auto [boost, volume, gain] = state();
      return boost == s.boost && std::abs(volume - s.gain) < 1e-6f && std::abs(gain - s.gain) < 1e-6f;
    })) << "boost "
        << s.boost << " gain " << s.gain << ": " << std::get<0>(state()) << ", " << std::get<2>(state());
    ASSERT_TRUE(App::WaitUntil([&] {
      auto u = stored();
      return u && u->Boost == s.boost && std::abs(u->Volume - s.gain) < 1e-6f;
    })) << "stored boost "
        << s.boost;
  }
  // On the channel's line the keys act on every user of it; silent ones
  // (the own user has no source) are skipped.
  const int root = LineOf(*app, "#Root");
  app->OnLoop([root](tolvan::Tolvan& t) { t.screen().tree().Widget().SetActiveLine(root, false); });
  app->Key(uiterm::KeyF6.value);
  EXPECT_TRUE(App::WaitUntil([&] { return std::abs(std::get<1>(state()) - 1.0f) < 1e-6f; }));
  EXPECT_TRUE(App::WaitUntil([&] {
    auto u = stored();
    return u && u->Boost == 1 && u->Volume == 1.0f;
  }));

  // Heard: the same tone at gain 1, at gain 0.5, and at boost 2.
  auto pressOnUser = [&](uiterm::Key key, int times, uint16_t boost, float gain) {
    app->OnLoop([line](tolvan::Tolvan& t) { t.screen().tree().Widget().SetActiveLine(line, false); });
    for (int i = 0; i < times; ++i) app->Key(key.value);
    return App::WaitUntil([&] {
      const auto [b, v, g] = state();
      return b == boost && std::abs(g - gain) < 1e-3f;
    });
  };
  ASSERT_TRUE(speak(50));
  ASSERT_TRUE(pressOnUser(uiterm::KeyF5, 5, 1, 0.5f));
  ASSERT_TRUE(speak(50));
  ASSERT_TRUE(pressOnUser(uiterm::KeyF6, 6, 2, 1.0f));
  ASSERT_TRUE(speak(50));

  // A save that fails (the temporary file's name taken by a directory) is
  // shown on the output and the status line, and the program goes on with
  // the change in place; the next press saves again, its own step and the
  // failed one with it.
  const std::string blocker = app->ConfigPath() + ".tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);
  ASSERT_TRUE(pressOnUser(uiterm::KeyF5, 1, 1, 1.0f));
  EXPECT_TRUE(app->WaitForOutput("] cannot save the configuration: ")) << app->Dump();
  EXPECT_TRUE(app->WaitForRow(30 - 2, "cannot save the configuration: ")) << app->Dump();
  auto u = stored();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Boost, 2);
  EXPECT_FALSE(app->Exited());
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  ASSERT_TRUE(pressOnUser(uiterm::KeyF5, 1, 1, 0.9f));
  EXPECT_TRUE(App::WaitUntil([&] {
    auto now = stored();
    return now && now->Boost == 1 && std::abs(now->Volume - 0.9f) < 1e-6f;
  }));
  ASSERT_TRUE(app->Quit());
  (void)speaker->client->Disconnect();
  app.reset();  // the stream's devices close: the wave file is complete

  auto wav = quorleopenal::testing::ReadWav(quorleopenal::testing::HeadlessAudio::Setup().WavPath());
  ASSERT_TRUE(wav && wav->channels == 2 && wav->rate == 48000);
  // The loudness of each sounding stretch (10 ms blocks, left channel). A
  // stretch ends at 200 ms of silence (the transmissions are 600 ms apart),
  // so a short dropout on a loaded machine does not split one.
  std::vector<std::vector<double>> stretches;
  int silent = 1000;
  for (size_t b = 0; (b + 1) * 960 <= wav->samples.size(); ++b) {
    double sum = 0;
    for (size_t k = 0; k < 960; k += 2) sum += std::pow(static_cast<double>(wav->samples[b * 960 + k]), 2);
    const double rms = std::sqrt(sum / 480);
    if (rms > 200) {
      if (silent >= 20) stretches.emplace_back();
      stretches.back().push_back(rms);
      silent = 0;
    } else {
      ++silent;
    }
  }
  ASSERT_GE(stretches.size(), 3u);
  auto middle = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double full = middle(stretches[stretches.size() - 3]);
  const double half = middle(stretches[stretches.size() - 2]);
  const double boosted = middle(stretches[stretches.size() - 1]);
  EXPECT_NEAR(half / full, 0.5, 0.1) << full << " " << half << " " << boosted;
  EXPECT_NEAR(boosted / full, 2.0, 0.3) << full << " " << half << " " << boosted;
}

// Names and messages from other people are drawn through the toolkit's rule:
// escape sequences show as control pictures, 8-bit controls as U+FFFD, and
// no cell holds a control character.
TEST(Screen, EscapeSequencesFromPeersAreDrawnVisibly) {
  quorletest::MurmurOptions mo;
  mo.ini = {{"username", ".*"}, {"channelname", ".*"}};
  auto server = quorletest::MurmurServer::Start(mo);
  ASSERT_TRUE(server) << server.error().Message();
  // OSC title, CSI colour and erase, an 8-bit CSI (U+009B).
  const std::string name =
      "ev\x1b]0;t\x07\x1b[31m\xc2\x9b"
      "2J";
  const std::string message =
      "hi \x1b]52;c;aGk=\x07\x1bP1$qm\x1b\\\x1b[2J\xc2\x9d"
      "0;x\xc2\x9c";
  auto evil = Dial(**server, name);
  ASSERT_TRUE(evil->client);
  AppOptions o;
  o.address = (**server).Address();
  o.username = "watcher";
  auto started = App::Start(o);
  ASSERT_TRUE(started) << started.error().Message();
  auto& app = **started;
  ASSERT_TRUE(App::WaitUntil(
      [&] { return app.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }).value_or(false); }));
  app.OnLoop([&](tolvan::Tolvan& t) {
    quorle::UserPtr u;
    t.session().Client()->Do([&] { u = t.session().Client()->Users.Find(name); });
    if (u) t.screen().chat().AddOutputMessage(u.get(), message);
  });
  const std::string shownName = "ev\u241b]0;t\u2407\u241b[31m\ufffd2J";
  ASSERT_TRUE(
      app.WaitForText(shownName + ": hi \u241b]52;c;aGk=\u2407\u241bP1$qm\u241b\\\u241b[2J\ufffd0;x\ufffd"))
      << app.Dump();
  app.Key(uiterm::KeyTab.value);
  Settle(app);
  ASSERT_TRUE(app.WaitForText("  " + shownName)) << app.Dump();
  for (int y = 0; y < app.Screen().Height(); ++y)
    for (int x = 0; x < app.Screen().Width(); ++x) {
      const char32_t c = app.Screen().Front(x, y).ch;
      EXPECT_FALSE(c < 0x20 || (c >= 0x7f && c <= 0x9f)) << x << "," << y << ": " << static_cast<uint32_t>(c);
    }
  ASSERT_TRUE(app.Quit());
  (void)evil->client->Disconnect();
}

}  // namespace
}  // namespace tolvantest

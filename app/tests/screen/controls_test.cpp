// Mute, deafen, the tree's marks and the command table in the whole program
// against the real mumble-server, with a peer from the library watching:
// the states reach the server, deafened the headless output stays silent,
// the marks follow the mirror and a peer's voice, and every command works
// or says why it cannot.
//
// The first test reads the process's wave file, so it runs first: nothing
// has played in this process before it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "config/testing/test_util.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorle/user.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/events.h"
#include "testing/murmur.h"
#include "tolvan/text/outgoing.h"

namespace tolvantest {
namespace {

using quorleopenal::testing::HeadlessAudio;

// The own user of the program as the peer's mirror has it.
struct Seen {
  bool present = false, selfMuted = false, selfDeafened = false;
  std::string channel;
  bool operator==(const Seen&) const = default;
};
Seen seenBy(const quorle::ClientPtr& peer, const std::string& name) {
  Seen s;
  peer->Do([&] {
    auto u = peer->Users.Find(name);
    if (!u) return;
    s.present = true;
    s.selfMuted = u->SelfMuted;
    s.selfDeafened = u->SelfDeafened;
    if (u->Channel) s.channel = u->Channel->Name;
  });
  return s;
}

// Speaks a 1 kHz tone for the given time, paced as a microphone would.
bool speak(const quorle::ClientPtr& peer, std::chrono::milliseconds length) {
  const auto tone = quorleopenal::testing::Tone(1000, std::chrono::duration<double>(length).count(), 12000);
  auto out = peer->AudioOutgoing();
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i + 480 <= tone.size(); i += 480) {
    if (!out->Send(quorle::AudioBuffer(tone.begin() + static_cast<ptrdiff_t>(i),
                                       tone.begin() + static_cast<ptrdiff_t>(i + 480))))
      return false;
    next += 10ms;
    std::this_thread::sleep_until(next);
  }
  out->Close();
  return true;
}

struct NotifyLog {
  config::testing::ScratchDir dir;
  std::string path = dir / "notify.log";
  std::string yaml() const { return "notifycommand: \"printf '%s %s\\\\n' %event %who >> " + path + "\"\n"; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string log = config::testing::ReadAll(path);
    size_t at = 0;
    for (size_t nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(log.substr(at, nl - at));
    return out;
  }
};

TEST(Controls, DeafenedNothingPlaysWhileAPeerTalks) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "deaf-listener";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  ASSERT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }), true);
  auto peer = (*server)->Dial("deaf-speaker");
  ASSERT_TRUE(peer) << peer.error().Message();

  ASSERT_TRUE(a.Command("deafen"));
  ASSERT_TRUE(App::WaitUntil([&] { return seenBy(*peer, "deaf-listener").selfDeafened; }));
  EXPECT_TRUE(seenBy(*peer, "deaf-listener").selfMuted) << "deafened but not muted";
  ASSERT_TRUE(speak(*peer, 1500ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.session().Stream()->speakers(); }), size_t{0});
  ASSERT_TRUE(a.Quit());
  app->reset();  // the stream's devices close: the wave file is complete

  auto wav = quorleopenal::testing::ReadWav(HeadlessAudio::Setup().WavPath());
  ASSERT_TRUE(wav);
  const auto r = quorleopenal::testing::MeasureTone(*wav, 1000);
  EXPECT_LT(r.toneSeconds, 0.05) << "a deafened program played the peer";
}

TEST(Controls, MuteAndDeafenReachTheServerAndOutlastAReconnection) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  NotifyLog notes;
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "ctl-self";
  o.configYAML = notes.yaml();
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  ASSERT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }), true);
  auto peer = (*server)->Dial("ctl-watcher");
  ASSERT_TRUE(peer) << peer.error().Message();
  const int statusRow = o.height - 2;

  struct Step {
    std::string line;  // a FIFO line, or "F7"/"F8" for the keys
    bool muted, deafened;
    std::string status;
  };
  const std::vector<Step> steps = {
      {"mute", true, false, " Muted "},
      {"micup", true, false, "no tx while muted"},
      {"deafen", true, true, " Deaf "},
      // Undeafened, the mute from before stays.
      {"undeafen", true, false, " Muted "},
      {"unmute", false, false, " Idle "},
      {"deafen", true, true, " Deaf "},
      // Undeafened, unmuted as before.
      {"toggledeafen", false, false, " Idle "},
      {"togglemute", true, false, " Muted "},
      // An unmute while deafened undeafens too, as the server keeps it.
      {"deafen", true, true, " Deaf "},
      {"unmute", false, false, " Idle "},
      {"F7", true, false, " Muted "},
      {"F8", true, true, " Deaf "},
      {"F8", true, false, " Muted "},
      {"F7", false, false, " Idle "},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    if (s.line == "F7" || s.line == "F8") {
      const bool deaf = s.line == "F8";
      const bool before = *a.OnLoop(
          [&](tolvan::Tolvan& t) { return deaf ? t.session().SelfDeafened() : t.session().SelfMuted(); });
      a.Key((deaf ? uiterm::KeyF8 : uiterm::KeyF7).value);
      ASSERT_TRUE(App::WaitUntil([&] {
        return a.OnLoop([&](tolvan::Tolvan& t) {
          return deaf ? t.session().SelfDeafened() : t.session().SelfMuted();
        }) == !before;
      }));
    } else {
      ASSERT_TRUE(a.Command(s.line));
    }
    EXPECT_TRUE(App::WaitUntil([&] {
      const Seen got = seenBy(*peer, "ctl-self");
      return got.selfMuted == s.muted && got.selfDeafened == s.deafened;
    })) << "the peer sees muted "
        << seenBy(*peer, "ctl-self").selfMuted << ", deafened " << seenBy(*peer, "ctl-self").selfDeafened;
    EXPECT_TRUE(a.WaitForRow(statusRow, s.status)) << a.Dump();
    EXPECT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.screen().talk().Transmitting(); }), false);
  }
  // The own user's events (the server's echo of the own state also shows
  // as a change in the own channel, "unknown"). The runner may still be
  // working through the last records when the last step's state shows.
  auto own = [&] {
    std::vector<std::string> got;
    for (const auto& l : notes.Lines())
      if (l.ends_with(" me")) got.push_back(l);
    return got;
  };
  const std::vector<std::string> wantOwn = {
      "connect me", "mute me",     "error me",  "deafen me",   "undeafen me", "unmute me",
      "deafen me",  "undeafen me", "unmute me", "mute me",     "deafen me",   "undeafen me",
      "unmute me",  "mute me",     "deafen me", "undeafen me", "unmute me"};
  EXPECT_TRUE(App::WaitUntil([&] { return own().size() >= wantOwn.size(); })) << own().size();
  EXPECT_EQ(own(), wantOwn);

  // Muted and deafened, then a reconnection: the new session has them too.
  ASSERT_TRUE(a.Command("deafen"));
  ASSERT_TRUE(App::WaitUntil([&] { return seenBy(*peer, "ctl-self").selfDeafened; }));
  const auto first = *a.OnLoop([](tolvan::Tolvan& t) { return t.session().Client(); });
  ASSERT_TRUE(a.Command("reconnect"));
  EXPECT_TRUE(a.WaitForOutput("Reconnecting"));
  ASSERT_TRUE(App::WaitUntil([&] {
    return a.OnLoop([&](tolvan::Tolvan& t) {
      return t.session().Connected() && t.session().Client() != first && t.session().Stream() != nullptr;
    }) == true;
  }));
  EXPECT_TRUE(App::WaitUntil([&] {
    const Seen got = seenBy(*peer, "ctl-self");
    return got.present && got.selfMuted && got.selfDeafened;
  })) << "the new session lost the states";
  EXPECT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.session().SelfDeafened(); }), true);
  EXPECT_TRUE(a.Quit());
}

// The own user's line in the tree, and a peer's: the marks appear and go
// with the states, and the talking mark with the voice.
TEST(Controls, TreeMarksFollowTheStatesAndAPeersVoice) {
  auto server = quorletest::MurmurServer::Shared();
  ASSERT_TRUE(server) << server.error().Message();
  HeadlessAudio::Setup().SetCapture(quorleopenal::testing::Tone(440, 30, 8000));
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "marks-self";
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  ASSERT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }), true);
  auto peer = (*server)->Dial("marks-peer");
  ASSERT_TRUE(peer) << peer.error().Message();
  a.Key(uiterm::KeyTab.value);  // the tree
  ASSERT_TRUE(a.WaitForText("marks-peer")) << a.Dump();
  ASSERT_TRUE(a.WaitForText("marks-self")) << a.Dump();
  auto rowOf = [&](const std::string& name) {
    for (const auto& r : a.Rows())
      if (r.find(name) != std::string::npos) return r;
    return std::string();
  };
  auto trimmed = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  auto waitRow = [&](const std::string& name, const std::string& want) {
    return App::WaitUntil([&] { return trimmed(rowOf(name)) == want; });
  };
  EXPECT_TRUE(waitRow("marks-peer", "marks-peer")) << a.Dump();

  // The peer's own states.
  quorle::UserPtr peerSelf;
  (*peer)->Do([&] { peerSelf = (*peer)->Self; });
  ASSERT_TRUE(peerSelf);
  peerSelf->SetSelfMuted(true);
  EXPECT_TRUE(waitRow("marks-peer", "marks-peer [m]")) << a.Dump();
  peerSelf->SetSelfDeafened(true);
  EXPECT_TRUE(waitRow("marks-peer", "marks-peer [md]")) << a.Dump();
  peerSelf->SetSelfMuted(false);  // undeafens as well
  EXPECT_TRUE(waitRow("marks-peer", "marks-peer")) << a.Dump();

  // The peer's voice: marked while it plays, unmarked after it.
  std::jthread talk([&] { EXPECT_TRUE(speak(*peer, 2000ms)); });
  EXPECT_TRUE(waitRow("marks-peer", "marks-peer [*]")) << a.Dump();
  talk.join();
  EXPECT_TRUE(waitRow("marks-peer", "marks-peer")) << a.Dump();

  // The own user: talking while transmitting, and the own states.
  ASSERT_TRUE(a.Command("micup"));
  EXPECT_TRUE(waitRow("marks-self", "marks-self [*]")) << a.Dump();
  ASSERT_TRUE(a.Command("mute"));
  EXPECT_TRUE(waitRow("marks-self", "marks-self [m]")) << a.Dump();
  ASSERT_TRUE(a.Command("deafen"));
  EXPECT_TRUE(waitRow("marks-self", "marks-self [md]")) << a.Dump();
  ASSERT_TRUE(a.Command("undeafen"));
  ASSERT_TRUE(a.Command("unmute"));
  EXPECT_TRUE(waitRow("marks-self", "marks-self")) << a.Dump();
  EXPECT_TRUE(a.Quit());
}

TEST(Controls, EveryCommandWorksAndEachBadArgumentSaysWhy) {
  // A server of its own, whose user names may have blanks.
  quorletest::MurmurOptions mo;
  mo.ini.emplace_back("username", "[ a-zA-Z0-9_-]+");
  auto server = quorletest::MurmurServer::Start(mo);
  ASSERT_TRUE(server) << server.error().Message();
  // A channel with a blank in its name, and one below it.
  {
    auto su = (*server)->DialSuperUser();
    ASSERT_TRUE(su) << su.error().Message();
    quorle::ChannelPtr root;
    (*su)->Do([&] { root = (*su)->Channels.at(0); });
    root->Add("Cmd Room", false);
    ASSERT_TRUE(App::WaitUntil([&] {
      bool found = false;
      (*su)->Do([&] {
        for (const auto& [id, c] : (*su)->Channels) found = found || c->Name == "Cmd Room";
      });
      return found;
    }));
    quorle::ChannelPtr room;
    (*su)->Do([&] {
      for (const auto& [id, c] : (*su)->Channels)
        if (c->Name == "Cmd Room") room = c;
    });
    room->Add("Sub Two", false);
    ASSERT_TRUE(App::WaitUntil([&] {
      bool found = false;
      (*su)->Do([&] {
        for (const auto& [id, c] : (*su)->Channels) found = found || c->Name == "Sub Two";
      });
      return found;
    }));
  }
  auto cert = (*server)->MakeClientCertificate("cmd-self");
  ASSERT_TRUE(cert) << cert.error().Message();
  AppOptions o;
  o.address = (*server)->Address();
  o.username = "cmd-self";
  o.certificate = cert->pemFile;
  auto app = App::Start(o);
  ASSERT_TRUE(app) << app.error().Message();
  auto& a = **app;
  ASSERT_EQ(a.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }), true)
      << a.Dump() << a.ExitMessage();
  auto settings = quorle::NewConfig();
  auto log = quorletest::EventLog::AttachTo(*settings);
  quorletest::DialOptions po;
  po.config = settings;
  auto peer = (*server)->Dial("Cmd Peer", po);
  ASSERT_TRUE(peer) << peer.error().Message();
  ASSERT_TRUE(App::WaitUntil([&] { return seenBy(*peer, "cmd-self").present; }));
  // A text arrives as the HTML that shows it as typed.
  auto received = [&](const std::string& text, bool privately) {
    return App::WaitUntil([&] {
      for (const auto& t : log->Texts())
        if (t.event.Message == tolvan::PlainToHtml(text) && t.event.Users.empty() != privately) return true;
      return false;
    });
  };

  // What works, from the FIFO and from the input line.
  ASSERT_TRUE(a.Command("say hello  there"));
  EXPECT_TRUE(received("hello  there", false));
  ASSERT_TRUE(a.Command("pm \"Cmd Peer\" just you"));
  EXPECT_TRUE(received("just you", true));
  a.Type("/msg \"Cmd Peer\" typed to you");
  a.Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(received("typed to you", true));
  a.Type("//slash first");
  a.Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(received("/slash first", false));
  ASSERT_TRUE(a.Command("join Cmd Room/Sub Two"));
  EXPECT_TRUE(App::WaitUntil([&] { return seenBy(*peer, "cmd-self").channel == "Sub Two"; }));
  a.Type("/join Root");
  a.Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(App::WaitUntil([&] { return seenBy(*peer, "cmd-self").channel == "Root"; }));
  ASSERT_TRUE(a.Command("help"));
  EXPECT_TRUE(a.WaitForOutput("/pm NAME TEXT - send TEXT to the user NAME"));
  EXPECT_TRUE(a.WaitForOutput("/join PATH - move to the channel PATH"));
  ASSERT_TRUE(a.Command("register"));
  EXPECT_TRUE(a.WaitForOutput("Asked the server to register you as cmd-self"));
  EXPECT_TRUE(a.WaitForOutput("Registered on the server as cmd-self")) << a.Dump();
  ASSERT_TRUE(a.Command("register"));
  EXPECT_TRUE(a.WaitForOutput("register: you are registered on this server already"));

  // Each refusal has its line, and nothing reaches the peer.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"dance", "unknown command: dance (help lists the commands)"},
      {"say", "say: nothing to send (say TEXT)"},
      {"pm", "pm: a name and a text are needed (pm NAME TEXT)"},
      {"pm \"Cmd Peer\"", "pm: nothing to send (pm NAME TEXT)"},
      {"pm \"Cmd Peer hello", "pm: the quoted name has no closing quote (pm NAME TEXT)"},
      {"pm Nobody hi", "pm: no user called Nobody"},
      {"msg Nobody hi", "msg: no user called Nobody"},
      {"join", "join: a channel path is needed (join PATH)"},
      {"join Cmd Room//x", "join: a channel name in the path is empty (join PATH)"},
      {"join Cmd Room/Nowhere", "join: no channel Cmd Room/Nowhere"},
  };
  for (const auto& [line, want] : refused) {
    ASSERT_TRUE(a.Command(line));
    EXPECT_TRUE(a.WaitForOutput(want)) << line;
  }
  a.Type("/shrug");
  a.Key(uiterm::KeyEnter.value);
  EXPECT_TRUE(a.WaitForOutput("unknown command: shrug (help lists the commands)"));
  const size_t texts = log->Texts().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log->Texts().size(), texts) << "a refused command sent something";
  EXPECT_EQ(seenBy(*peer, "cmd-self").channel, "Root");
  EXPECT_TRUE(a.Quit());
}

}  // namespace
}  // namespace tolvantest

// The screen under big servers. First, against the scripted server: the
// time and CPU to mirror and show 2,000 and 20,000 channels and 100,000
// users (with the growth ratio), the key-press-to-echo time while such a
// server's changes pour in, and the peak RSS with 100,000 users and after
// 5,000 messages of 64 KiB. Then 1,000 users in 300 channels on the real
// server. Prints the time to rebuild and redraw the whole tree (the work one
// user change costs), the program's whole-process CPU while 50 user changes
// arrive each second, and the delay from a key press to its echo on the
// screen during that storm.
//
// The other people are library clients in a child process, so the CPU
// figure is the program's alone.
// Usage: screen_bench [USERS [CHANNELS [SECONDS]]] | screen_bench big

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Mumble.pb.h"
#include "app_harness.h"
#include "opus/codec.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/murmur.h"
#include "testing/scripted.h"
#include "uiterm/keys.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One-byte signals between the two processes, created before the fork so that both hold the
// descriptors. The child sends R when everybody is placed and D when the storm is over; the parent
// sends S to start the storm and Q to let the child leave. Get blocks until a byte comes and
// returns 0 if the read fails.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe(fd) != 0) std::abort();
  }
  void Put(char c) const { (void)!::write(fd[1], &c, 1); }
  char Get() const {
    char c = 0;
    return ::read(fd[0], &c, 1) == 1 ? c : 0;
  }
};

// RUSAGE_SELF adds up all threads of this process but leaves out its children, so the people's
// work is not counted.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Picks an existing sample, without interpolation, at index p * (n - 1) rounded down: of 200
// values, 0.5 takes index 99, 0.99 takes 197 and 1.0 the last. It sorts its own copy, so the
// caller's order stays. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The child: the channels, the people, and on request the storm.
[[noreturn]] void people(const quorletest::MurmurServer& server, int users, int channels, int seconds,
                         const Pipe& toParent, const Pipe& fromParent) {
  auto admin = server.DialSuperUser();
  if (!admin) {
    std::fprintf(stderr, "superuser: %s\n", std::string(admin.error().Message()).c_str());
    _exit(1);
  }
  quorle::ClientPtr a = *admin;
  // Ten top channels, the rest spread below them.
  quorle::ChannelPtr root;
  // The client's tables are read inside Do, here and below; only copied pointers and counts are
  // used outside it.
  a->Do([&] { root = a->Channels.Find({}); });
  const int top = std::min(channels, 10);
  for (int i = 0; i < top; ++i) root->Add(fmt::format("top{:02}", i), false);
  // Counts the channels the admin client knows of, the root included, hence the + 1 in both waits.
  // The top channels must have arrived before they can be collected as parents.
  auto count = [&] {
    size_t n = 0;
    a->Do([&] { n = a->Channels.size(); });
    return static_cast<int>(n);
  };
  while (count() < top + 1) std::this_thread::sleep_for(10ms);
  std::vector<quorle::ChannelPtr> tops;
  a->Do([&] {
    for (const auto& [_, c] : root->Children) tops.push_back(c);
  });
  // Deals the rest out in turn: with 300 channels, numbers 10 to 299 give each of the ten top
  // channels 29 children.
  for (int i = top; i < channels; ++i)
    tops[static_cast<size_t>(i) % tops.size()]->Add(fmt::format("ch{:03}", i), false);
  while (count() < channels + 1) std::this_thread::sleep_for(10ms);
  std::vector<quorle::ChannelPtr> all;
  a->Do([&] {
    for (const auto& [id, c] : a->Channels) all.push_back(c);
  });

  // Sized before the threads start, so each writes to its own slot without a lock. A failed dial
  // leaves its slot null, which the storm and the final disconnect skip.
  std::vector<quorle::ClientPtr> peers(static_cast<size_t>(users));
  // Sixteen threads dial at once; the atomic counter gives every index to exactly one of them.
  std::atomic<int> next{0};
  std::vector<std::jthread> dialers;
  for (int t = 0; t < 16; ++t) {
    dialers.emplace_back([&] {
      for (int i; (i = next++) < users;) {
        quorletest::DialOptions o;
        o.dialer = quorle::Dialer{30s, std::nullopt};
        auto c = server.Dial(fmt::format("user{:04}", i), o);
        if (!c) {
          std::fprintf(stderr, "dial %d: %s\n", i, std::string(c.error().Message()).c_str());
          continue;
        }
        peers[static_cast<size_t>(i)] = *c;
        quorle::UserPtr self;
        (*c)->Do([&] { self = (*c)->Self; });
        // The list includes the root, so 1,000 users over 301 channels makes three or four in
        // each.
        self->Move(*all[static_cast<size_t>(i) % all.size()]);
      }
    });
  }
  // Destroying the jthreads joins them, so every dial has finished before the peers are read.
  dialers.clear();
  auto placed = [&] {
    size_t n = 0;
    a->Do([&] { n = a->Users.size(); });
    return static_cast<int>(n);
  };
  while (placed() < users + 1) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);  // the moves settle
  toParent.Put('R');

  if (fromParent.Get() == 'S') {
    // 50 changes a second: one user after another toggles its self-mute.
    const auto start = Clock::now();
    // An absolute timetable: a slow change shortens the next sleep, which holds the rate at 50 a
    // second.
    auto at = start;
    for (int k = 0; Clock::now() - start < std::chrono::seconds(seconds); ++k) {
      auto& p = peers[static_cast<size_t>(k) % peers.size()];
      if (p) {
        quorle::UserPtr self;
        p->Do([&] { self = p->Self; });
        // A whole pass over the users mutes and the next unmutes, so each call asks for a real
        // change. With 1,000 users a pass takes 20 s; the default 10 s storm makes about 500
        // changes, all of them mutes.
        if (self) self->SetSelfMuted((k / users) % 2 == 0);
      }
      at += 20ms;
      std::this_thread::sleep_until(at);
    }
    toParent.Put('D');
    (void)fromParent.Get();
  }
  for (auto& p : peers)
    if (p) (void)p->Disconnect();
  (void)a->Disconnect();
  // Leaves without running exit handlers or the destructors of what main holds, such as the
  // server, which belong to the parent.
  _exit(0);
}

// ---- Big servers, against the scripted server ----
//
// Each case runs in a child process of its own, so its peak RSS is its own:
// the scripted server plays the state (channels under the root, users
// spread over them) on a thread, the program dials it on the in-memory
// screen. "sync" cases send everything before ServerSync (the first dial);
// the "live" case sends it after, as changes while connected, and types
// meanwhile.

struct BigCase {
  int channels = 0;
  int users = 0;
  bool live = false;
  int messages = 0;        // of kMessageBytes, after the sync
  bool reconnect = false;  // a small first connection, then the state on the reconnection
};
constexpr size_t kMessageBytes = 64 * 1024;

struct BigResult {
  double wall = 0;    // s, dial start to the whole tree in view (or the last message shown)
  double cpu = 0;     // s of the process
  long maxRssKb = 0;  // peak RSS
  double echoP50 = 0, echoP99 = 0, echoMax = 0;  // ms
  int keys = 0;
  bool ok = false;
};

quorle::Status playBig(quorletest::ScriptedServer& s, const BigCase& c, std::atomic<bool>& synced,
                       std::atomic<bool>& go) {
  if (c.reconnect) {
    // The first connection has nothing in it; once the typing has begun,
    // the connection drops and the program's reconnection synchronises the
    // whole state (off the loop).
    BigCase none;
    std::atomic<bool> first{false};
    if (auto r = playBig(s, none, first, go); !r) return r;
    synced = true;
    while (!go) std::this_thread::sleep_for(1ms);
    s.Close();
    BigCase full = c;
    full.reconnect = false;
    std::atomic<bool> second{false};
    return playBig(s, full, second, go);
  }
  if (auto a = s.Accept(std::chrono::seconds(60)); !a) return a;
  if (auto h = s.Handshake(); !h) return quorle::Fail(h.error());
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  if (auto r = s.Send(root); !r) return r;
  MumbleProto::UserState self;
  self.set_session(1);
  self.set_name("bench");
  self.set_channel_id(0);
  auto state = [&]() -> quorle::Status {
    for (int i = 1; i <= c.channels; ++i) {
      MumbleProto::ChannelState ch;
      ch.set_channel_id(static_cast<uint32_t>(i));
      ch.set_parent(0);
      ch.set_name(fmt::format("channel {:05}", i));
      if (auto r = s.Send(ch); !r) return r;
    }
    for (int i = 0; i < c.users; ++i) {
      MumbleProto::UserState u;
      u.set_session(static_cast<uint32_t>(i + 2));
      u.set_name(fmt::format("user {:06}", i));
      u.set_channel_id(c.channels > 0 ? static_cast<uint32_t>(1 + i % c.channels) : 0);
      if (auto r = s.Send(u); !r) return r;
    }
    return {};
  };
  if (!c.live) {
    if (auto r = state(); !r) return r;
  }
  if (auto r = s.Send(self); !r) return r;
  MumbleProto::ServerSync sync;
  sync.set_session(1);
  sync.set_max_bandwidth(72000);
  if (auto r = s.Send(sync); !r) return r;
  synced = true;
  if (c.live) {
    if (auto r = state(); !r) return r;
  }
  std::string text;
  for (size_t k = 0; text.size() < kMessageBytes; ++k)
    text += k % 8 == 7 ? ' ' : static_cast<char>('a' + k % 26);
  text.resize(kMessageBytes);
  for (int i = 0; i < c.messages; ++i) {
    MumbleProto::TextMessage m;
    m.add_channel_id(0);
    m.set_message(fmt::format("{:05} ", i) + text);
    if (auto r = s.Send(m); !r) return r;
  }
  return {};
}

BigResult runBig(const BigCase& c) {
  BigResult res;
  auto server = quorletest::ScriptedServer::Listen();
  if (!server) return res;
  std::atomic<bool> synced{false};
  std::atomic<bool> go{false};
  std::jthread play([&] {
    if (auto r = playBig(**server, c, synced, go); !r)
      std::fprintf(stderr, "script: %s\n", std::string(r.error().Message()).c_str());
  });
  quorleopenal::testing::HeadlessAudio::Setup();
  quorle::opus::Register();
  tolvantest::AppOptions o;
  o.address = "127.0.0.1:" + std::to_string((*server)->Port());
  o.username = "bench";
  o.insecure = true;
  o.width = 120;
  o.height = 40;
  o.limits = {30s, 600s, 15s};
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto app = tolvantest::App::Start(o);
  if (!app) return res;
  auto& A = **app;
  const size_t want = static_cast<size_t>(c.channels + c.users + 2);
  auto treeLines = [&] {
    return A.OnLoop([](tolvan::Tolvan& t) { return t.screen().tree().Widget().LineCount(); }, 600s)
        .value_or(0);
  };
  // Everything arrived in the mirror, read under its lock from here: work
  // on the loop would wait behind everything queued there.
  quorle::ClientPtr client;
  tolvantest::App::WaitUntil(
      [&] {
        client = A.OnLoop([](tolvan::Tolvan& t) { return t.session().Client(); }, 600s).value_or(nullptr);
        return client != nullptr;
      },
      600s);
  auto arrived = [&] {
    size_t n = 0;
    if (client) client->Do([&] { n = client->Channels.size() + client->Users.size(); });
    return n >= want;
  };
  std::vector<double> echo;
  if (c.live || c.reconnect) {
    // Typing while the changes pour in (or the reconnection synchronises):
    // each key until its echo.
    tolvantest::App::WaitUntil([&] { return synced.load(); }, 60s);
    if (c.reconnect) (void)A.WaitForOutput("Connected to ", 60s);
    go = true;
    std::string typed;
    const int row = o.height - 1;
    // Not through OnLoop: that waits behind all the work queued.
    while (typed.size() < 200 && Clock::now() - t0 < 20s) {
      const char ch = static_cast<char>('a' + typed.size() % 26);
      typed += ch;
      const auto k0 = Clock::now();
      A.Char(static_cast<char32_t>(ch));
      while (A.Row(row).find(typed.substr(typed.size() > 60 ? typed.size() - 60 : 0)) == std::string::npos &&
             Clock::now() - k0 < 10s)
        std::this_thread::sleep_for(100us);
      echo.push_back(std::chrono::duration<double, std::milli>(Clock::now() - k0).count());
      std::this_thread::sleep_for(5ms);
      if (c.live ? arrived() : typed.size() % 10 == 0 && treeLines() >= want) break;
    }
  }
  if (c.messages > 0) {
    res.ok = A.WaitForOutput(fmt::format("{:05} ", c.messages - 1), 600s);
  } else {
    const auto end = Clock::now() + 600s;
    while (!(res.ok = treeLines() >= want) && Clock::now() < end) std::this_thread::sleep_for(10ms);
  }
  // Shown: one more turn of the loop draws what the tree holds.
  A.OnLoop([](tolvan::Tolvan& t) { t.screen().Ui().Refresh(); }, 60s);
  res.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  res.cpu = cpuSeconds() - cpu0;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  res.maxRssKb = ru.ru_maxrss;
  res.keys = static_cast<int>(echo.size());
  res.echoP50 = percentile(echo, 0.5);
  res.echoP99 = percentile(echo, 0.99);
  res.echoMax = percentile(echo, 1.0);
  A.Quit(30s);
  return res;
}

// Runs one case in a child; its result comes back through a pipe.
BigResult inChild(const BigCase& c) {
  Pipe p;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const BigResult r = runBig(c);
    (void)!::write(p.fd[1], &r, sizeof r);
    ::_exit(0);
  }
  BigResult r;
  if (::read(p.fd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = BigResult{};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

void bigServers() {
  auto show = [](const char* what, const BigResult& r) {
    std::printf("%-44s %s wall %7.2f s, CPU %7.2f s, peak RSS %6.1f MB\n", what, r.ok ? "  " : "!!", r.wall,
                r.cpu, static_cast<double>(r.maxRssKb) / 1024.0);
    std::fflush(stdout);
  };
  const BigResult small = inChild({.channels = 2000});
  show("sync: 2,000 channels under the root", small);
  const BigResult big = inChild({.channels = 20000});
  show("sync: 20,000 channels under the root", big);
  std::printf("growth 2,000 -> 20,000 channels: wall x%.1f, CPU x%.1f (linear: x10; target <= ~10)\n",
              big.wall / std::max(small.wall, 1e-9), big.cpu / std::max(small.cpu, 1e-9));
  // 100,000 users with the own one: the mirror's bound.
  const BigResult users = inChild({.channels = 1000, .users = 99999});
  show("sync: 100,000 users in 1,000 channels", users);
  std::printf("peak RSS with 100,000 users: %.1f MB (target <= 80 MB)\n",
              static_cast<double>(users.maxRssKb) / 1024.0);
  const BigResult live = inChild({.channels = 20000, .users = 99999, .live = true});
  show("live: 20,000 channels, 100,000 users arrive", live);
  std::printf(
      "key press to echo while they arrive: median %.2f ms, p99 %.2f ms, max %.2f ms over %d keys (target <= "
      "50 "
      "ms)\n",
      live.echoP50, live.echoP99, live.echoMax, live.keys);
  const BigResult again = inChild({.channels = 20000, .users = 99999, .reconnect = true});
  show("reconnection: 20,000 channels, 100,000 users", again);
  std::printf(
      "key press to echo while the reconnection synchronises them: median %.2f ms, p99 %.2f ms, max %.2f ms "
      "over %d "
      "keys (target <= 50 ms)\n",
      again.echoP50, again.echoP99, again.echoMax, again.keys);
  const BigResult msgs = inChild({.messages = 5000});
  show("5,000 messages of 64 KiB", msgs);
  std::printf("peak RSS after 5,000 messages of 64 KiB: %.1f MB (target <= 64 MB)\n",
              static_cast<double>(msgs.maxRssKb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  // "big": only the big-server cases (seconds, no real server needed).
  if (argc > 1 && std::string(argv[1]) == "big") {
    bigServers();
    return 0;
  }
  // "case CHANNELS USERS LIVE MESSAGES [RECONNECT]": one case in this process (for a profiler).
  if (argc > 5 && std::string(argv[1]) == "case") {
    const BigResult r = runBig({.channels = std::atoi(argv[2]),
                                .users = std::atoi(argv[3]),
                                .live = std::atoi(argv[4]) != 0,
                                .messages = std::atoi(argv[5]),
                                .reconnect = argc > 6 && std::atoi(argv[6]) != 0});
    std::printf("%s wall %.2f s, CPU %.2f s, peak RSS %.1f MB, echo p50 %.2f p99 %.2f max %.2f ms\n",
                r.ok ? "ok" : "FAILED", r.wall, r.cpu, static_cast<double>(r.maxRssKb) / 1024.0, r.echoP50,
                r.echoP99, r.echoMax);
    return 0;
  }
  bigServers();
  const int users = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int channels = argc > 2 ? std::atoi(argv[2]) : 300;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  quorletest::MurmurOptions mo;
  mo.users = users + 20;
  auto server = quorletest::MurmurServer::Start(mo);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", std::string(server.error().Message()).c_str());
    return 1;
  }
  Pipe toParent, fromParent;
  const pid_t child = ::fork();
  if (child == 0) people(**server, users, channels, seconds, toParent, fromParent);
  const auto setupStart = Clock::now();
  if (toParent.Get() != 'R') {
    std::fprintf(stderr, "the people did not get ready\n");
    return 1;
  }
  std::printf("setup: %d users in %d channels in %.1f s\n", users, channels,
              std::chrono::duration<double>(Clock::now() - setupStart).count());

  quorleopenal::testing::HeadlessAudio::Setup();
  quorle::opus::Register();
  tolvantest::AppOptions o;
  o.address = (*server)->Address();
  o.username = "bench";
  o.width = 120;
  o.height = 60;
  o.limits = {10s, 60s, 15s};
  auto app = tolvantest::App::Start(o);
  if (!app) {
    std::fprintf(stderr, "app: %s\n", std::string(app.error().Message()).c_str());
    return 1;
  }
  auto& A = **app;
  if (!tolvantest::App::WaitUntil(
          [&] { return A.OnLoop([](tolvan::Tolvan& t) { return t.session().Connected(); }).value_or(false); },
          60s)) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }
  // The tree in view, as while the user browses it; the program's event
  // listener rebuilds it on every user change.
  A.OnLoop([&](tolvan::Tolvan& t) {
    t.screen().Ui().SetActive("tree");
    const auto [w, h] = t.screen().Ui().Size();
    t.screen().OnUiResize(t.screen().Ui(), w, h);
    t.screen().Ui().Refresh();
  });
  size_t lines = 0;
  tolvantest::App::WaitUntil(
      [&] {
        lines = A.OnLoop([](tolvan::Tolvan& t) {
                   t.screen().tree().Widget().Rebuild();
                   return t.screen()
                       .tree()
                       .Widget()
                       .Lines()
                       .value_or(std::vector<uiterm::RenderedTreeItem>{})
                       .size();
                 }).value_or(0);
        return lines >= static_cast<size_t>(users + channels + 2);
      },
      30s);
  std::printf("tree: %zu lines\n", lines);

  // Rebuild and redraw, on the loop, as one user change does it.
  auto times = A.OnLoop([](tolvan::Tolvan& t) {
                  std::vector<double> ms;
                  for (int i = 0; i < 200; ++i) {
                    const auto t0 = Clock::now();
                    t.screen().tree().Widget().Rebuild();
                    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                  }
                  return ms;
                }).value_or(std::vector<double>{});
  std::printf("rebuild+redraw of the tree: median %.3f ms, p99 %.3f ms, max %.3f ms (target <= 3 ms)\n",
              percentile(times, 0.5), percentile(times, 0.99), percentile(times, 1.0));

  // The storm: first half CPU only, second half key echoes.
  A.OnLoop([](tolvan::Tolvan& t) {
    t.screen().Ui().SetActive("input");
    const auto [w, h] = t.screen().Ui().Size();
    t.screen().OnUiResize(t.screen().Ui(), w, h);
    t.screen().Ui().Refresh();
  });
  fromParent.Put('S');
  const auto stormStart = Clock::now();
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds) / 2);
  const double cpu1 = cpuSeconds();
  const double wall = std::chrono::duration<double>(Clock::now() - stormStart).count();
  std::printf("whole-process CPU during 50 user changes/s: %.1f %% of one core over %.1f s\n",
              100.0 * (cpu1 - cpu0) / wall, wall);
  std::vector<double> echo;
  const int row = 59;
  std::string typed;
  while (Clock::now() - stormStart < std::chrono::seconds(seconds) - 500ms && typed.size() < 100) {
    const char c = static_cast<char>('a' + typed.size() % 26);
    typed += c;
    const auto t0 = Clock::now();
    A.Char(static_cast<char32_t>(c));
    while (A.Row(row).find(typed) == std::string::npos && Clock::now() - t0 < 2s)
      std::this_thread::sleep_for(200us);
    echo.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(50ms);
  }
  std::printf(
      "key press to echo during the storm: median %.2f ms, p99 %.2f ms, max %.2f ms over %zu keys (target <= "
      "50 ms)\n",
      percentile(echo, 0.5), percentile(echo, 0.99), percentile(echo, 1.0), echo.size());
  (void)toParent.Get();  // the storm ended
  fromParent.Put('Q');
  int status = 0;
  ::waitpid(child, &status, 0);
  A.Quit();
  app->reset();
  return 0;
}

// The screen under a big server: 1,000 users in 300 channels on the real
// server. Prints the time to rebuild and redraw the whole tree (the work one
// user change costs), the program's whole-process CPU while 50 user changes
// arrive each second, and the delay from a key press to its echo on the
// screen during that storm.
//
// The other people are library clients in a child process, so the CPU
// figure is the program's alone. Usage: screen_bench [USERS [CHANNELS [SECONDS]]]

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

#include "app_harness.h"
#include "opus/codec.h"
#include "quorle/channel.h"
#include "quorle/client.h"
#include "quorleopenal/testing/headless_audio.h"
#include "testing/murmur.h"
#include "uiterm/keys.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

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
  a->Do([&] { root = a->Channels.Find({}); });
  const int top = std::min(channels, 10);
  for (int i = 0; i < top; ++i) root->Add(fmt::format("top{:02}", i), false);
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
  for (int i = top; i < channels; ++i)
    tops[static_cast<size_t>(i) % tops.size()]->Add(fmt::format("ch{:03}", i), false);
  while (count() < channels + 1) std::this_thread::sleep_for(10ms);
  std::vector<quorle::ChannelPtr> all;
  a->Do([&] {
    for (const auto& [id, c] : a->Channels) all.push_back(c);
  });

  std::vector<quorle::ClientPtr> peers(static_cast<size_t>(users));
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
        self->Move(*all[static_cast<size_t>(i) % all.size()]);
      }
    });
  }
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
    auto at = start;
    for (int k = 0; Clock::now() - start < std::chrono::seconds(seconds); ++k) {
      auto& p = peers[static_cast<size_t>(k) % peers.size()];
      if (p) {
        quorle::UserPtr self;
        p->Do([&] { self = p->Self; });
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
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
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

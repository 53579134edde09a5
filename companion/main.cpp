// tolvan-companion: the throwaway server's companion user (see
// companion/companion.h). scripts/run.sh starts it beside the program.
//
//   tolvan-companion -server HOST:PORT [-username NAME]
//
// It ends when its session ends, or on SIGTERM/SIGINT. Verification of the
// server's certificate uses the system's roots, or SSL_CERT_FILE.

#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "companion/companion.h"
#include "opus/codec.h"
#include "quorle/error.h"

int main(int argc, char** argv) {
  quorle::opus::Register();
  companion::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if ((a == "-server" || a == "--server") && hasValue) {
      o.address = argv[++i];
    } else if ((a == "-username" || a == "--username") && hasValue) {
      o.username = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s -server HOST:PORT [-username NAME]\n", argv[0]);
      return 2;
    }
  }
  if (o.address.empty()) {
    std::fprintf(stderr, "usage: %s -server HOST:PORT [-username NAME]\n", argv[0]);
    return 2;
  }
  // The signals end the wait below (on this thread), then everything is
  // stopped and joined in order.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto c = companion::Companion::Start(o);
  if (!c) {
    std::fprintf(stderr, "tolvan-companion: %s\n", quorle::SafeText(c.error().Message()).c_str());
    return 1;
  }
  std::stop_source stop;
  std::jthread signals([&](const std::stop_token& st) {
    // sigtimedwait so that the thread notices its own stop.
    const timespec tick{0, 200'000'000};
    while (!st.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        stop.request_stop();
        return;
      }
    }
  });
  (*c)->Wait(stop.get_token());
  signals.request_stop();
  signals.join();
  c->reset();
  return 0;
}

#include "tolvan/startup.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include "config/user_config.h"
#include "opus/codec.h"
#include "quorle/config.h"
#include "quorle/error.h"
#include "quorle/tls.h"
#include "quorleopenal/openal.h"
#include "tolvan/cli.h"
#include "tolvan/io/chatlog.h"
#include "tolvan/io/devices.h"
#include "tolvan/io/fifo.h"
#include "tolvan/io/identity.h"
#include "tolvan/io/notify.h"
#include "tolvan/io/profile.h"
#include "tolvan/tolvan.h"
#include "uiterm/termbox_screen.h"

namespace tolvan {

namespace {

std::string programName(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return "tolvan";
  const char* slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

// The password must not stay readable in the process list (ps, /proc).
void wipeSecrets(int argc, char** argv, const std::vector<SecretSpan>& secrets) {
  for (const auto& s : secrets) {
    const size_t i = s.arg + 1;  // the parser saw the arguments after the name
    if (i >= static_cast<size_t>(argc)) continue;
    char* p = argv[i] + s.offset;
    std::memset(p, 'x', std::strlen(p));
  }
}

}  // namespace

std::string completePort(const std::string& address) {
  // A bracketed IPv6 literal is a host without a port, as a name is.
  const bool bracketed = address.starts_with('[') && address.ends_with(']');
  if (address.find(':') != std::string::npos && !bracketed) return address;
  return address + ":" + std::to_string(config::kDefaultPort);
}

void exitNow(int status, const std::string& message) {
  if (!message.empty()) {
    const std::string line = quorle::SafeText(message) + "\n";
    // The process ends next: a failed write to standard error has nowhere
    // else to be told.
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void handle_error(std::shared_ptr<Tolvan> app, Fifo fifo, std::unique_ptr<Profiler> profiler,
                  const std::string& terminalError) {
  // A terminal that could not be opened ends the program whatever the record
  // recorded (its loop never ran).
  const int status = terminalError.empty() ? app->ExitStatus() : 1;
  const std::string message =
      terminalError.empty() ? app->ExitMessage() : "tolvan: cannot open the terminal: " + terminalError;
  fifo = Fifo();  // the reader stops and is joined
  ProfileWatch(nullptr, nullptr);
  app.reset();  // the record, its widgets and the notifier
  profiler.reset();
  exitNow(status, message);
}

namespace {
// SIGTERM, SIGINT and SIGHUP end the program as the quit key does: blocked
// in every thread (the mask is set before any thread starts and inherited),
// and taken by one thread that hands "exit" to the loop. So the terminal is
// restored and the session ends as on any quit. Notification commands get a
// clear mask (see ShellCommand).
sigset_t quitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

std::jthread watchQuitSignals(uiterm::CommandQueue& commands) {
  return std::jthread([&commands](const std::stop_token& st) {
    const sigset_t set = quitSignals();
    const timespec tick{0, 100'000'000};  // to notice its own stop
    while (!st.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        // Send gives up on the stop: the loop may be over already.
        (void)commands.Send("exit", st);
        return;
      }
    }
  });
}
}  // namespace

void Main(int argc, char** argv) {
  {
    const sigset_t set = quitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  quorle::opus::Register();
  const std::string program = programName(argc > 0 ? argv[0] : nullptr);

  // 1. The command line.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult parsed = ParseCommandLine(args);
  wipeSecrets(argc, argv, parsed.secrets);
  args.clear();
  if (parsed.kind == ParseResult::Help) {
    std::cerr << UsageText(program);
    exitNow(0, "");
  }
  if (parsed.kind == ParseResult::Error) {
    std::cerr << parsed.problem << "\n" << UsageText(program);
    exitNow(2, "");
  }
  Options o = std::move(parsed.options);
  if (!o.given.contains("password")) {
    if (const char* env = std::getenv("TOLVAN_PASSWORD")) o.password = env;
  }
  // Read once; no notification command or other child inherits it.
  ::unsetenv("TOLVAN_PASSWORD");

  // 2. The profiling listener.
  std::unique_ptr<Profiler> profiler;
  if (o.profile) profiler = Profiler::Start(kProfilePort, std::cerr);

  // 3. The configuration file.
  auto loaded = config::NewConfig(o.config);
  if (!loaded) {
    std::cerr << loaded.error().Message() << "\n";
    exitNow(1, "");
  }
  std::unique_ptr<config::Config> userConfig = std::move(*loaded);

  // 4. Server and user name from the configuration unless given.
  const bool serverFromConfig = !o.given.contains("server");
  std::string server = serverFromConfig ? userConfig->GetDefaultServer() : o.server;
  const std::string username = o.given.contains("username") ? o.username : userConfig->GetUsername();

  // 5. OpenAL's own log stays off unless asked for; the playback device
  // runs in the configuration's periods (by default 10 ms, three of them,
  // so a frame is heard within about 30 ms) unless an OpenAL configuration
  // is named.
  if (const char* l = std::getenv("ALSOFT_LOGLEVEL"); l == nullptr || *l == '\0')
    setenv("ALSOFT_LOGLEVEL", "0", 1);
  // false: a named file stands.
  (void)quorleopenal::UseDevicePeriod(userConfig->GetPlaybackPeriod(), userConfig->GetPlaybackPeriods());

  // 6. The device listing.
  if (o.list_devices) {
    do_list_devices(std::cout);
    exitNow(0, "");
  }

  // One instance per configuration file: the second would save over the
  // first one's changes. Held until the process ends.
  auto lock = LockConfiguration(userConfig->Path());
  if (!lock) exitNow(1, lock.error().Message());
  [[maybe_unused]] static base::UniqueFd held;
  held = std::move(*lock);

  // 7. Port completion, written back to the default server it came from.
  server = completePort(server);
  if (serverFromConfig) userConfig->SetDefaultServer(server);

  // 8, 9. The record's settings.
  Tolvan::Setup setup;
  setup.Config = quorle::NewConfig();
  setup.Address = server;
  setup.Config->Buffers = o.buffers;
  // Either the option or the file keeps voice in the tunnel.
  setup.Config->ForceTunnel = o.force_tunnel || userConfig->GetForceTunnel();

  // The identity, loaded once (and made on the first start without one);
  // named in the file by the save below.
  auto identity = LoadIdentity(*userConfig, o.certificate, username);
  if (!identity) exitNow(1, identity.error().Message());
  setup.TLSConfig.Identity = std::move(*identity);

  // 10. The save (a first run creates the file with every default).
  if (auto saved = userConfig->SaveConfig(); !saved) {
    std::cerr << saved.error().Message() << "\n";
    exitNow(1, "");
  }

  // 11-13. Credentials and TLS.
  setup.Config->Username = username;
  setup.Config->Password = std::move(o.password);
  setup.TLSConfig.InsecureSkipVerify = o.insecure;

  // 14. The command FIFO.
  auto fifo = setup_fifo(o.fifo);
  if (!fifo) exitNow(1, fifo.error().Message());

  // 15. The notification runner, and where the chat log goes.
  setup.Notifier = std::make_unique<NotifyRunner>(userConfig->GetNotifyCommand());
  if (auto root = ChatLogRoot([](const char* name) { return std::getenv(name); }))
    setup.ChatLogRoot = std::move(*root);
  else
    setup.ChatLogProblem = root.error().Message();
  setup.UserConfig = std::move(userConfig);

  // 16-18. The screen manager, its loop, the exit step. The terminal
  // library refuses tmux's own terminal descriptions; tmux speaks screen's
  // language, whose descriptions it reads.
  if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term).starts_with("tmux")) {
    setenv("TERM", ("screen" + std::string(term + 4)).c_str(), 1);
  }
  // A file size limit must show as a failed write (the chat log says so
  // once and the program goes on), not end the program.
  std::signal(SIGXFSZ, SIG_IGN);
  uiterm::TermboxScreen screen;
  auto app = Tolvan::New(std::move(setup), screen);
  ProfileWatch(app->Notifier(), nullptr);
  {
    std::jthread signals = watchQuitSignals(*fifo->Commands);
    app->Run(fifo->Commands.get());
  }
  handle_error(std::move(app), std::move(*fifo), std::move(profiler), screen.InitError());
}

}  // namespace tolvan

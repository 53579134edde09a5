#include "quorle/client.h"

#include <sys/utsname.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/audio.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"

namespace quorle {

namespace {
// How long ending a session waits for frames still queued: long enough for
// a server that reads, short enough that quitting on one that does not
// stays quick.
constexpr std::chrono::milliseconds kDrainOnClose{200};
}  // namespace

Client::Client() : internal_(std::make_unique<internal::ClientState>()) {}

quorle::State Client::State() const { return static_cast<quorle::State>(internal_->state_.load()); }

void Client::setAudioEncoder(std::shared_ptr<quorle::AudioEncoder> e) { audioEncoder_.store(std::move(e)); }

std::shared_ptr<Client> Client::newClient(std::shared_ptr<quorle::Config> config,
                                          std::unique_ptr<Stream> stream) {
  std::shared_ptr<Client> c(new Client());
  c->Config = std::move(config);
  c->Conn = NewConn(std::move(stream));
  c->Conn->WriteTimeout = c->Config->WriteTimeout;
  return c;
}

namespace {

// Read tasks of the process. A read task may let go of its own client (a
// listener dropped the last reference, or it finished a session nobody else
// held); it cannot join itself, so it is handed over here and joined later.
// At exit the process waits for the read tasks still running: one still
// tearing down its TLS connection while OpenSSL's exit handler frees its
// locks would crash the program on its way out. The exit hook is registered
// after OpenSSL's own (see DialWithDialer), so it runs first. Never
// destroyed, so a task that finishes during exit still finds it.
class ReadTasks {
 public:
  static ReadTasks& instance() {
    static ReadTasks* const r = new ReadTasks();
    return *r;
  }
  // Once when the first read task starts, so that no adopted task is left
  // unjoined at exit; and once more after the first TLS connection, so that
  // the drain also runs before OpenSSL's exit handler (exit hooks run in the
  // reverse order of their registration). Draining twice is harmless.
  void registerExitHook(bool afterTLS) {
    std::call_once(afterTLS ? hookAfterTLS_ : hook_, [] { std::atexit([] { instance().drainAtExit(); }); });
  }
  void started() {
    std::lock_guard lk(mu_);
    ++running_;
  }
  void finished() {
    std::lock_guard lk(mu_);
    --running_;
    cv_.notify_all();
  }
  void adopt(std::jthread t) {
    std::vector<std::jthread> earlier;
    {
      std::lock_guard lk(mu_);
      earlier.swap(adopted_);
      adopted_.push_back(std::move(t));
    }
    for (auto& e : earlier) e.join();  // each was on its last steps when handed over
  }

 private:
  void drainAtExit() {
    std::unique_lock lk(mu_);
    // Bounded: a session still connected at exit must not hang the exit.
    cv_.wait_for(lk, std::chrono::seconds(3), [&] { return running_ == 0; });
    for (auto& t : adopted_) {
      if (!t.joinable()) continue;
      // Never joined from that very task (exit called from it), nor while
      // any task still runs past the bound.
      if (running_ == 0 && t.get_id() != std::this_thread::get_id())
        t.join();
      else
        t.detach();
    }
    adopted_.clear();
  }

  std::once_flag hook_;
  std::once_flag hookAfterTLS_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  std::vector<std::jthread> adopted_;
};

void joinOrRelease(std::jthread& t) {
  if (!t.joinable()) return;
  // The last reference may be dropped on the task itself (a listener, or
  // the read task finishing a session nobody else holds).
  if (t.get_id() == std::this_thread::get_id()) {
    ReadTasks::instance().adopt(std::move(t));
  } else {
    t.request_stop();
    t.join();
  }
}

}  // namespace

Client::~Client() {
  if (Conn) Conn->Close();
  // The read task may be waiting to hand a voice packet to a consumer that
  // takes no more; ending the queues lets it see the closed connection.
  if (Config) internal::Access::closeClient(Config->AudioListeners, this);
  joinOrRelease(readTask_);
  joinOrRelease(udpTask_);
  internal_->end.Close();
  joinOrRelease(pingTask_);
  {
    std::lock_guard lk(encoderTasksMu_);
    for (auto& t : encoderTasks_) joinOrRelease(t);
  }
  // Users and channels point at each other through shared references; the
  // maps of a dead session are only broken up once nobody holds the client.
  for (auto& [id, ch] : Channels) {
    ch->Children.clear();
    ch->Links.clear();
    ch->Users.clear();
  }
  // A removed channel that still has users is no longer in Channels.
  // (Clearing an empty map still wipes its buckets: once per channel, not
  // once per user.)
  for (auto& [session, user] : Users) {
    if (user->Channel && !user->Channel->Users.empty()) user->Channel->Users.clear();
  }
}

void Client::abandon() {
  // A failed dial returns only once the session's tasks are over, so the
  // client dies here, on the dialer's task, never on its own read task.
  Conn->Close();
  // As in Disconnect: the voice queues (of packets sent before the sync)
  // end at once, and their consumers let go.
  internal::Access::closeClient(Config->AudioListeners, this);
  if (readTask_.joinable()) readTask_.join();
  if (udpTask_.joinable()) {
    udpTask_.request_stop();
    udpTask_.join();
  }
  internal_->end.Close();
  if (pingTask_.joinable()) pingTask_.join();
}

Status Client::Disconnect() {
  if (State() == StateDisconnected) return Fail(ErrAlreadyDisconnected);
  internal_->disconnectType.store(DisconnectUser.value);
  // What was sent just before (a last chat line) gets a moment to go out.
  (void)Conn->Drain(kDrainOnClose);
  Conn->Close();
  internal::Access::closeClient(Config->AudioListeners, this);
  return {};
}

namespace {
// The clients whose Do runs on this thread, innermost first: Close inside
// one of them would wait for a read task that waits for it.
struct DoFrame {
  const Client* client;
  const DoFrame* outer;
};
thread_local const DoFrame* insideDo = nullptr;

bool isInsideDo(const Client* c) {
  for (const DoFrame* f = insideDo; f != nullptr; f = f->outer) {
    if (f->client == c) return true;
  }
  return false;
}
}  // namespace

Status Client::Close() {
  if (readTaskID_.load() == std::this_thread::get_id() || udpTaskID_.load() == std::this_thread::get_id()) {
    return Fail(ErrCloseOnReadTask);
  }
  if (isInsideDo(this)) return Fail(ErrCloseInsideDo);
  std::lock_guard lk(closeMu_);
  if (closed_) return {};
  // A cause the read task recorded (a kick, a ban, the server hanging up)
  // stays; only a session still running ends at the user's request.
  if (State() != StateDisconnected) {
    internal_->disconnectType.store(DisconnectUser.value);
    (void)Conn->Drain(kDrainOnClose);  // as in Disconnect
  }
  Conn->Close();
  internal::Access::closeClient(Config->AudioListeners, this);
  if (readTask_.joinable()) readTask_.join();
  // Only the read task starts it, and that is over.
  if (udpTask_.joinable()) {
    udpTask_.request_stop();
    udpTask_.join();
  }
  internal_->end.Close();
  if (pingTask_.joinable()) pingTask_.join();
  std::vector<std::jthread> encoders;
  {
    std::lock_guard ek(encoderTasksMu_);
    encodersClosed_ = true;
    encoders.swap(encoderTasks_);
    encoderTaskDone_.clear();
  }
  // A stopped encoder task closes its queue, so a producer still sending is
  // not left waiting. Joined outside the lock: AudioOutgoing may be waiting
  // for it.
  for (auto& t : encoders) t.request_stop();
  encoders.clear();
  internal_->state_.store(StateDisconnected);
  closed_ = true;
  return {};
}

void Client::Do(const std::function<void()>& f) {
  ReadLock lk(internal_->volatile_);
  const DoFrame frame{this, insideDo};
  insideDo = &frame;
  struct Pop {
    const DoFrame* outer;
    ~Pop() { insideDo = outer; }
  } pop{frame.outer};
  f();
}

// A failed write shows up as a read failure on the read task.
void Client::Send(const Message& m) { (void)m.writeMessage(*this); }

float Client::PingAverage() const { return std::bit_cast<float>(internal_->tcpPingAvg.load()); }
float Client::PingVariance() const { return std::bit_cast<float>(internal_->tcpPingVar.load()); }

VoiceTransport Client::Transport() const {
  return internal_->udp.UseUDP() ? VoiceTransport::Datagram : VoiceTransport::Tunnel;
}
float Client::UDPPingAverage() const { return internal_->udp.PingAverage(); }
float Client::UDPPingVariance() const { return internal_->udp.PingVariance(); }

float Client::VoiceLoss() const {
  const auto s = internal_->udp.Server();
  const double all = static_cast<double>(s.good) + s.lost;
  return all == 0 ? 0.0F : static_cast<float>(s.lost / all);
}

quorle::DatagramFigures Client::DatagramFigures() const {
  auto& udp = internal_->udp;
  quorle::DatagramFigures f;
  f.Transport = Transport();
  const auto r = udp.Received();
  f.Received = {r.good, r.late, r.lost, r.resync};
  const auto s = udp.Server();
  f.Server = {s.good, s.late, s.lost, s.resync};
  f.PingsBack = udp.PingsBack();
  f.PingAverage = udp.PingAverage();
  f.PingVariance = udp.PingVariance();
  f.Sent = udp.Sent();
  const auto& d = udp.Faults();
  f.Foreign = d.foreign.load();
  f.BadSize = d.size.load();
  f.BadTag = d.tag.load();
  f.Replayed = d.replay.load();
  f.OutOfWindow = d.window.load();
  return f;
}

Status Client::dispatch(uint16_t type, std::span<const uint8_t> payload) {
  if (type >= handlers.size()) return {};
  return handlers[type](*this, payload);
}

void Client::readRoutine() {
  // disconnectType starts as DisconnectError when the client is made, not
  // here: a cause recorded before this task got going must not be lost.
  //
  // The task holds the client only while it dispatches a frame. An event's
  // reference may then be the last one; if so the session ends here, while
  // the client is still alive, and the client is let go at the very end.
  const std::weak_ptr<Client> weak = weak_from_this();
  std::shared_ptr<Client> self;
  std::optional<Error> cause;
  for (;;) {
    auto p = Conn->ReadPacket();
    if (!p) {
      // A writer that closed the connection knows better than the read it woke.
      cause = Conn->CloseReason().value_or(p.error());
      break;
    }
    self = weak.lock();
    if (!self) break;  // being destroyed elsewhere; the destructor waits for us
    // A message its handler refuses is dropped; the session goes on.
    (void)dispatch(p->type, p->data);
    if (self.use_count() == 1) {
      Conn->Close();
      break;
    }
    // Another holder may have let go since the count was read, making this
    // the last reference after all; the client is then gone and this task
    // must not touch it again. The weak reference lives on this stack.
    self.reset();
    if (weak.expired()) return;
  }
  if (!self) self = weak.lock();
  finishSession(self, cause ? cause->Message() : std::string());
  // If this was the last reference, ~Client runs here, on this task; nothing
  // may touch the client after it.
}

void Client::finishSession(const std::shared_ptr<Client>& self, std::string cause) {
  const bool wasSynced = State() == StateSynced;
  internal_->state_.store(StateDisconnected);
  internal_->end.Close();
  // The read task started it; no datagram is read after the session.
  udpTask_.request_stop();
  // A dialer still waiting learns that the connection ended.
  internal_->connect.Close();
  internal::Access::closeClient(Config->AudioListeners, this);
  // A client that nobody holds any more has nobody to tell.
  if (wasSynced && self) {
    DisconnectEvent e;
    e.Client = self;
    e.Type = DisconnectType(internal_->disconnectType.load());
    // Only a connection error has a cause worth telling; a user's own
    // disconnection, a kick or a ban end with the read the closing woke.
    if (e.Type == DisconnectError) e.String = std::move(cause);
    internal::Access::onDisconnect(Config->Listeners, e);
  }
}

void Client::startReadTask() {
  ReadTasks& tasks = ReadTasks::instance();
  tasks.registerExitHook(false);
  tasks.started();
  readTask_ = std::jthread([this, &tasks] {
    readTaskID_.store(std::this_thread::get_id());
    readRoutine();  // may end with this client destroyed
    tasks.finished();
  });
}

void Client::startDatagramTask() {
  if (udpTask_.joinable()) return;                       // a second key keeps the socket
  if (!internal_->udp.Open(Conn->RemoteAddr())) return;  // tunnel only
  udpTask_ = std::jthread([this](std::stop_token st) {
    udpTaskID_.store(std::this_thread::get_id());
    internal_->udp.Run(st, *this);  // may end with this client destroyed
  });
}

void Client::startPingTask() {
  pingTask_ = std::jthread([this](std::stop_token st) { pingRoutine(st); });
}

void Client::pingRoutine(std::stop_token st) {
  using namespace std::chrono;
  const auto period = duration_cast<steady_clock::duration>(internal_->udp.Timing().tcpPing);
  MumbleProto::Ping ping;  // one record, only its four values change
  const auto steadyStart = steady_clock::now();
  const auto wallStart = system_clock::now();
  for (int64_t tick = 0; !st.stop_requested(); ++tick) {
    const auto wall = wallStart + period * tick;
    ping.set_timestamp(static_cast<uint64_t>(duration_cast<nanoseconds>(wall.time_since_epoch()).count()));
    ping.set_tcp_packets(internal_->tcpPacketsReceived.load());
    ping.set_tcp_ping_avg(std::bit_cast<float>(internal_->tcpPingAvg.load()));
    ping.set_tcp_ping_var(std::bit_cast<float>(internal_->tcpPingVar.load()));
    // How the server's datagrams reach us, for its statistics.
    const auto got = internal_->udp.Received();
    ping.set_good(got.good);
    ping.set_late(got.late);
    ping.set_lost(got.lost);
    ping.set_resync(got.resync);
    ping.set_udp_packets(internal_->udp.PingsBack());
    ping.set_udp_ping_avg(internal_->udp.PingAverage());
    ping.set_udp_ping_var(internal_->udp.PingVariance());
    // A failed write also fails the read task's read, which ends the session.
    (void)Conn->WriteProto(ping);
    if (internal_->end.WaitUntil(steadyStart + period * (tick + 1))) return;
  }
}

namespace {
std::string osName() {
  utsname u{};
  if (uname(&u) != 0) return "linux";
  std::string s = u.sysname;
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
std::string archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  utsname u{};
  return uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
#endif
}
}  // namespace

Result<std::shared_ptr<Client>> DialWithDialer(const Dialer& dialer, const std::shared_ptr<Config>& config,
                                               const TLSConfig& tls) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto stream = DialTLS(dialer, config->Address, tls);
  if (!stream) return Fail(stream.error());

  ReadTasks::instance().registerExitHook(true);  // after OpenSSL's initialisation: see ReadTasks
  auto client = Client::newClient(config, std::move(*stream));
  // Sending never waits for the network from here on (see Conn::StartWriter).
  client->Conn->StartWriter();
  client->startReadTask();

  MumbleProto::Version version;
  version.set_version(ClientVersion);
  version.set_release("quorle");
  version.set_os(osName());
  version.set_os_version(archName());
  // A failed write closes the connection before synchronisation, and the
  // dial below fails with that.
  (void)client->Conn->WriteProto(version);

  MumbleProto::Authenticate auth;
  auth.set_username(config->Username);
  auth.set_password(config->Password);
  for (const auto& t : config->Tokens) auth.add_tokens(t);
  auth.set_opus(getAudioCodec(audioCodecIDOpus) != nullptr);
  (void)client->Conn->WriteProto(auth);  // as for the version

  client->startPingTask();

  std::optional<Clock::time_point> deadline = dialer.Deadline;
  const bool ownSyncLimit = dialer.SyncTimeout.count() > 0;
  const auto limit = ownSyncLimit ? dialer.SyncTimeout : dialer.Timeout;
  if (limit.count() > 0) {
    const auto t = (ownSyncLimit ? Clock::now() : start) + std::chrono::duration_cast<Clock::duration>(limit);
    if (!deadline || t < *deadline) deadline = t;
  }

  std::optional<RejectError> reject;
  bool timedOut = false;
  {
    // A cancel ends the wait as the end of the read loop would.
    std::stop_callback cancelWait(dialer.Cancel, [&c = *client] { c.internal_->connect.Close(); });
    if (deadline) {
      reject = client->internal_->connect.RecvUntil(*deadline, &timedOut);
    } else {
      reject = client->internal_->connect.Recv();
    }
  }
  if (dialer.Cancel.stop_requested() && !client->internal_->syncedOnce.load()) {
    client->internal_->connect.Close();
    client->abandon();
    return Fail(ErrDialCancelled);
  }
  if (timedOut) {
    // Nobody waits any more: a Reject arriving now must not block the read task.
    client->internal_->connect.Close();
    client->abandon();
    return Fail(ErrSyncTimeout);
  }
  if (reject) {
    client->abandon();
    return Fail(Error(*reject));
  }
  if (!client->internal_->syncedOnce.load()) {
    client->abandon();
    return Fail(ErrClosedBeforeSync);
  }
  return client;
}

}  // namespace quorle

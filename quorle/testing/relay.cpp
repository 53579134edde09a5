/*
 * Carries one client's UDP datagrams and its TCP connections to a loopback server and back, adding
 * loss and delay on the way. A single background thread does the carrying: it polls the sockets,
 * stamps what it reads with a due time, queues it, and sends what has fallen due. The test steers
 * that thread through the atomics in Relay, which are read afresh for each datagram or chunk.
 * Start must have the sockets ready before it starts the thread, and the destructor wakes and
 * joins it.
 */
#include "testing/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace quorletest {

namespace {
using Clock = std::chrono::steady_clock;
using base::UniqueFd;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Chunk {
  Clock::time_point due;
  std::vector<uint8_t> bytes;
};

// One relayed TCP connection. upDue and downDue hold the due time of the last chunk queued in that
// direction and outlive the chunk, so a later one can't be scheduled before it.
struct Pair {
  UniqueFd front, back;  // client side, server side
  std::deque<Chunk> up, down;
  Clock::time_point upDue{}, downDue{};
};
}  // namespace

struct Relay::Impl {
  Relay& r;
  int serverPort;
  // front is the UDP socket the client sends to, back the one connected to the server; wake ends
  // the poll at shutdown.
  UniqueFd listen, front, back, wake;
  int port = 0;
  sockaddr_in client{};
  bool haveClient = false;
  std::vector<std::unique_ptr<Pair>> pairs;
  // Keyed by due time, so jitter can reorder datagrams: one read at 0 ms with 8 ms of delay leaves
  // after one read at 2 ms with 1 ms.
  std::multimap<Clock::time_point, std::pair<bool, std::vector<uint8_t>>> datagrams;  // true: up
  // The fixed seed gives the same sequence of draws for each relay.
  std::mt19937 rng{12345};
  std::jthread task;

  Impl(Relay& relay, int server) : r(relay), serverPort(server) {}

  // A loss of 0 returns before drawing, so it does not advance rng.
  bool lose() {
    const double p = r.loss.load();
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p;
  }
  Clock::duration jitter() {
    const int j = r.jitterMs.load();
    if (j <= 0) return Clock::duration::zero();
    return std::chrono::microseconds(std::uniform_int_distribution<int>(0, j * 1000)(rng));
  }

  void datagram(bool up, Clock::time_point now) {
    std::vector<uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = up ? ::recvfrom(front.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &len)
                         : ::recv(back.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return;
    buf.resize(static_cast<size_t>(n));
    // The first sender becomes the client for good, and server datagrams go to that address only.
    if (up && !haveClient) {
      client = from;
      haveClient = true;
      r.clientKnown.store(true);  // client is not written again: InjectDown may read it
    }
    bool drop = up ? r.blockUp.load() : r.blockDown.load();
    if (!up && !drop) {
      // The exchange takes one from the count without overwriting a value the test stores
      // meanwhile; a failed exchange reloads burst. With dropDown at 2, two datagrams are dropped
      // and the third sees 0. Datagrams already stopped by blockDown don't use up the count.
      int burst = r.dropDown.load();
      while (burst > 0 && !r.dropDown.compare_exchange_weak(burst, burst - 1)) {
      }
      drop = burst > 0;
    }
    if (drop || lose()) {
      r.dropped.fetch_add(1);
      return;
    }
    datagrams.emplace(now + jitter(), std::make_pair(up, std::move(buf)));
  }

  // Queues one read from a connection; false on end of stream or an error, upon which run drops
  // the pair.
  bool stream(Pair& p, bool up, Clock::time_point now) {
    std::vector<uint8_t> buf(65536);
    const ssize_t n = ::read(up ? p.front.get() : p.back.get(), buf.data(), buf.size());
    if (n <= 0) return false;
    buf.resize(static_cast<size_t>(n));
    Clock::time_point& last = up ? p.upDue : p.downDue;
    Clock::time_point due = now + jitter();
    if (lose()) due = now + std::chrono::milliseconds(r.tcpRetransmitMs.load());
    // A chunk lost at 0 ms is due at 200 by default; the next, read at 10 ms without jitter, is
    // raised from 10 to 200 and so waits behind it.
    due = std::max(due, last);  // a stream keeps its order
    last = due;
    (up ? p.up : p.down).push_back({due, std::move(buf)});
    return true;
  }

  void flush(Clock::time_point now) {
    while (!datagrams.empty() && datagrams.begin()->first <= now) {
      auto& [up, bytes] = datagrams.begin()->second;
      if (up) {
        (void)::send(back.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
      } else if (haveClient) {
        (void)::sendto(front.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
      r.forwarded.fetch_add(1);
      datagrams.erase(datagrams.begin());
    }
    for (auto& p : pairs) {
      for (bool up : {true, false}) {
        auto& q = up ? p->up : p->down;
        while (!q.empty() && q.front().due <= now) {
          const int to = up ? p->back.get() : p->front.get();
          size_t done = 0;
          while (done < q.front().bytes.size()) {
            // send may take only part of a chunk, hence the loop. MSG_NOSIGNAL turns a closed peer
            // into an error instead of a SIGPIPE that would kill the test process.
            const ssize_t n =
                ::send(to, q.front().bytes.data() + done, q.front().bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
          }
          q.pop_front();
        }
      }
    }
  }

  // The earliest due time of all queues, or max when they are empty. Looking at each front is
  // enough, as the queues are in due order.
  Clock::time_point nextDue() const {
    Clock::time_point t = Clock::time_point::max();
    if (!datagrams.empty()) t = datagrams.begin()->first;
    for (const auto& p : pairs) {
      if (!p->up.empty()) t = std::min(t, p->up.front().due);
      if (!p->down.empty()) t = std::min(t, p->down.front().due);
    }
    return t;
  }

  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      std::vector<pollfd> fds = {{wake.get(), POLLIN, 0},
                                 {listen.get(), POLLIN, 0},
                                 {front.get(), POLLIN, 0},
                                 {back.get(), POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p->front.get(), POLLIN, 0});
        fds.push_back({p->back.get(), POLLIN, 0});
      }
      const auto due = nextDue();
      int timeout = -1;
      if (due != Clock::time_point::max()) {
        // The cast cuts off fractions, so 1 is added to avoid waking early: 2.4 ms left gives a
        // wait of 3. Overdue work gives 0.
        timeout = static_cast<int>(std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count() + 1));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if ((fds[0].revents & POLLIN) != 0) return;
      const auto now = Clock::now();
      const size_t polled = pairs.size();  // an accepted pair has no entry in fds yet
      if ((fds[1].revents & POLLIN) != 0) {
        UniqueFd c(::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = loopback(serverPort);
        if (c && s && ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
          auto p = std::make_unique<Pair>();
          p->front = std::move(c);
          p->back = std::move(s);
          pairs.push_back(std::move(p));
        }
      }
      if ((fds[2].revents & POLLIN) != 0) datagram(true, now);
      if ((fds[3].revents & POLLIN) != 0) datagram(false, now);
      std::vector<size_t> closed;
      for (size_t i = 0; i < polled; ++i) {
        // Pair i has entries 4 + 2i and 5 + 2i, after the four fixed ones. Hangups and errors are
        // read too, since the read is what reports the end.
        const bool upOk =
            (fds[4 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || stream(*pairs[i], true, now);
        const bool downOk =
            (fds[5 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || stream(*pairs[i], false, now);
        if (!upOk || !downOk) closed.push_back(i);
      }
      // Erased from the highest index down, so the indexes still to be erased stay right.
      for (auto it = closed.rbegin(); it != closed.rend(); ++it)
        pairs.erase(pairs.begin() + static_cast<long>(*it));
      // The clock is read again, so undelayed data read in this pass also leaves in it.
      flush(Clock::now());
    }
  }
};

quorle::Result<std::unique_ptr<Relay>> Relay::Start(int serverPort) {
  std::unique_ptr<Relay> relay(new Relay());
  relay->impl_ = std::make_unique<Impl>(*relay, serverPort);
  Impl& m = *relay->impl_;
  // A free port for TCP, then the same number for UDP (tried a few times).
  for (int attempt = 0; attempt < 20 && !m.front; ++attempt) {
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose; getsockname then puts the chosen number in a for the UDP
    // bind.
    sockaddr_in a = loopback(0);
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.get(), 8) != 0)
      continue;
    socklen_t len = sizeof a;
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
    UniqueFd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(u.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    m.port = ntohs(a.sin_port);
    m.listen = std::move(l);
    m.front = std::move(u);
  }
  if (!m.front) return quorle::Fail(quorle::Error(std::string("relay: no port for TCP and UDP")));
  m.back = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in s = loopback(serverPort);
  // Connecting a UDP socket fixes its peer: send needs no address, and only the server's datagrams
  // are received.
  if (::connect(m.back.get(), reinterpret_cast<const sockaddr*>(&s), sizeof s) != 0) {
    return quorle::Fail(quorle::Error(std::string("relay: cannot reach the server's UDP port")));
  }
  m.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // The thread keeps a reference to the Impl, which stays put on the heap when the Relay's pointer
  // is returned.
  m.task = std::jthread([&m](std::stop_token st) { m.run(st); });
  return relay;
}

Relay::~Relay() {
  if (!impl_) return;
  const uint64_t one = 1;
  // With nothing queued the poll has no timeout, and a stop request alone would not wake it.
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  impl_->task.request_stop();
  impl_->task.join();
}

bool Relay::InjectDown(std::span<const uint8_t> bytes) {
  // From the relay's own port, which is the server's address to the client.
  // The client's address is the relay task's; read it only once known.
  if (!clientKnown.load()) return false;
  const sockaddr_in to = impl_->client;
  // Sent directly on the caller's thread, past the queue: blocking, loss, jitter and the counters
  // don't apply.
  return ::sendto(impl_->front.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

std::string Relay::Address() const { return "localhost:" + std::to_string(impl_->port); }
int Relay::Port() const { return impl_->port; }

}  // namespace quorletest

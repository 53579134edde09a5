// The TLS client on OpenSSL. All OpenSSL and socket errors become quorle
// errors in this file; nothing above it sees errno or the OpenSSL error queue.

#include "quorle/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "quorle/internal/ossl.h"
#include "quorle/internal/tlsstream.h"

namespace quorle {
namespace {

using Clock = std::chrono::steady_clock;

// Room for a few hundred voice frames.
constexpr size_t kReadBuffer = size_t{64} * 1024;

using Fd = base::UniqueFd;

// The reason at the top of OpenSSL's error queue; empties the queue.
std::string opensslReason() {
  // This takes the oldest entry, the first failure recorded. The rest are dropped below, because
  // SSL_get_error looks at the queue and would blame a later call for what is left in it.
  unsigned long e = ERR_get_error();
  std::string out;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // Null for a code OpenSSL has no text for; the formatted code in buf is used then.
    const char* reason = ERR_reason_error_string(e);
    out = reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return out.empty() ? "unknown error" : out;
}

std::string errnoText(int err) { return std::strerror(err); }

// The socket BIO (see AttachSocket): the descriptor sits in the BIO's data
// slot, never dereferenced.
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Writes never block (the socket itself blocks once the stream reads, see
// Inbox): a full send buffer is a retry, waited for with the deadline.
int bioWrite(BIO* b, const char* buf, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(bioFd(b), buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (transient(errno)) BIO_set_retry_write(b);
    return -1;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(bioFd(b), buf, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n < 0) {
    if (transient(errno)) BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

// OpenSSL flushes during the handshake and takes 0 as failure. Nothing is buffered here, so a
// flush has succeeded at once; other commands are answered as unsupported.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// OpenSSL refuses to read or write through a BIO that is not marked initialised.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Built once, on first use, and kept for the life of the process. A null result is kept as well,
// and AttachSocket reports it.
BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quorle socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// What the stream's reader took from the socket in one recv, for OpenSSL to
// read through the inbox BIO. Both sides hold the stream's SSL lock.
struct Inbox {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t taken = 0;
  bool ended = false;  // the peer closed (or Close shut the socket)
  int error = 0;       // recv's errno
};

int inboxRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  auto* in = static_cast<Inbox*>(BIO_get_data(b));
  if (const size_t left = in->size - in->taken; left > 0) {
    const size_t n = std::min(left, static_cast<size_t>(len));
    std::memcpy(buf, in->data.get() + in->taken, n);
    in->taken += n;
    return static_cast<int>(n);
  }
  if (in->error != 0) {
    errno = in->error;
    return -1;  // no retry: a broken connection
  }
  if (in->ended) return 0;
  BIO_set_retry_read(b);
  return -1;
}

BIO_METHOD* inboxMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorle inbox");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, inboxRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Tells a peer that hung up without a TLS close message from a real protocol error. It only peeks,
// so the entry is still there for opensslReason when the answer is no.
bool unexpectedEOF() {
  const unsigned long e = ERR_peek_error();
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

class TLSStream final : public Stream {
 public:
  TLSStream(Fd fd, SslCtxPtr ctx, SslPtr ssl, Fd wake, std::optional<std::chrono::milliseconds> writeLimit)
      : fd_(std::move(fd)),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)),
        wake_(std::move(wake)),
        writeLimit_(writeLimit) {}
  ~TLSStream() override { Close(); }

  // From here on the reader takes bytes from the socket itself, in a recv
  // that blocks (see receive), and OpenSSL reads them from the inbox.
  Status ReadOwnSocket() {
    BIO_METHOD* m = inboxMethod();
    BIO* in = m != nullptr ? BIO_new(m) : nullptr;
    if (in == nullptr) return Fail(fmt::format("tls: {}", opensslReason()));
    BIO_set_data(in, &inbox_);
    // The socket BIO stays the write side: SSL_set_bio took a reference for
    // each side, and this lets go of the read side's.
    SSL_set0_rbio(ssl_.get(), in);
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return Fail(fmt::format("tls: fcntl: {}", errnoText(errno)));
    }
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_.load()) return Fail(ErrConnClosed);
      int err;
      {
        std::lock_guard lk(sslMu_);
        const int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
        if (n > 0) return static_cast<size_t>(n);
        err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN) return Fail(ErrEndOfStream);
        if (err == SSL_ERROR_SYSCALL) {
          ERR_clear_error();
          if (closed_.load()) return Fail(ErrConnClosed);
          return Fail(ErrEndOfStream);
        }
        if (err == SSL_ERROR_SSL && unexpectedEOF()) {
          ERR_clear_error();
          return Fail(ErrEndOfStream);
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          return Fail(fmt::format("tls: {}", opensslReason()));
        }
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        if (auto r = waitFor(POLLOUT, readDeadline()); !r) return Fail(r.error());
        continue;
      }
      // OpenSSL has used up the inbox.
      if (auto r = receive(); !r) return Fail(r.error());
    }
  }

  // Sends the whole of buf or fails; after a failure, part of it may already be out. An empty buf
  // succeeds without a call to OpenSSL.
  Status Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load()) return Fail(ErrConnClosed);
      int err;
      {
        std::lock_guard lk(sslMu_);
        size_t written = 0;
        // When OpenSSL asks for a retry, done has not moved, so the next round passes the same
        // pointer and length, as OpenSSL requires.
        const int ok = SSL_write_ex(ssl_.get(), buf.data() + done, buf.size() - done, &written);
        if (ok == 1) {
          done += written;
          continue;
        }
        err = SSL_get_error(ssl_.get(), ok);
        if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
          ERR_clear_error();
          return Fail(closed_.load() ? ErrConnClosed : Error(std::string("tls: broken pipe")));
        }
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          return Fail(fmt::format("tls: {}", opensslReason()));
        }
      }
      std::optional<Clock::time_point> dl;
      {
        std::lock_guard lk(deadlineMu_);
        dl = writeDeadline_;
      }
      // The earlier of the two applies: a deadline 10 s away with a limit of 2 s waits 2 s. The
      // limit is for one wait and starts afresh on the next, so it bounds a stall and not the
      // whole write.
      if (writeLimit_ && (!dl || Clock::now() + *writeLimit_ < *dl)) dl = Clock::now() + *writeLimit_;
      if (auto r = waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, dl); !r) return r;
    }
    return {};
  }

  // Takes no lock, so it can interrupt a waiting Read or Write from another thread. The descriptor
  // is shut down but stays open until destruction; otherwise its number could be reused while a
  // thread still polls it.
  void Close() override {
    if (closed_.exchange(true)) return;
    const uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and wakes every waiter, including one that
    // reaches poll only later.
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  // Counts from the next wait on; a poll already running keeps the deadline it was given.
  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard lk(deadlineMu_);
    readDeadline_ = t;
  }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard lk(deadlineMu_);
    writeDeadline_ = t;
  }

  std::string LocalAddr() const override { return addrOf(true); }
  std::string RemoteAddr() const override { return addrOf(false); }

 private:
  std::optional<Clock::time_point> readDeadline() {
    std::lock_guard lk(deadlineMu_);
    return readDeadline_;
  }

  // One blocking recv of whatever has arrived, outside the SSL lock (a
  // writer may use the connection meanwhile): a voice packet that arrives
  // alone costs this one system call, where a poll before a non-blocking
  // read cost two or three. Close wakes it by shutting the socket down; the
  // read deadline is the socket's receive timeout.
  Status receive() {
    if (!spare_) spare_ = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
    for (;;) {
      if (closed_.load()) return Fail(ErrConnClosed);
      const auto deadline = readDeadline();
      if (deadline && Clock::now() >= *deadline) return Fail(ErrDeadline);
      if (auto r = armReceiveTimeout(deadline); !r) return r;
      const ssize_t n = ::recv(fd_.get(), spare_.get(), kReadBuffer, 0);
      if (n < 0 && transient(errno)) continue;  // EAGAIN: the timeout; the deadline is looked at again
      const int error = n < 0 ? errno : 0;
      std::lock_guard lk(sslMu_);
      // OpenSSL asks for more only once it has taken everything.
      if (n > 0) {
        std::swap(inbox_.data, spare_);
        inbox_.size = static_cast<size_t>(n);
        inbox_.taken = 0;
      } else if (n == 0) {
        inbox_.ended = true;
      } else {
        inbox_.error = error;
      }
      return {};
    }
  }

  // The receive timeout counts from each recv, so it is set again only when
  // the deadline has come nearer than it (by more than a little slack) or
  // gone much farther: a deadline renewed with every packet costs nothing.
  Status armReceiveTimeout(std::optional<Clock::time_point> deadline) {
    using std::chrono::milliseconds;
    Clock::duration want{0};  // no limit
    if (deadline) want = std::max<Clock::duration>(*deadline - Clock::now(), milliseconds(1));
    if (armed_) {
      const Clock::duration a = *armed_;
      const bool fits = !deadline ? a == Clock::duration{0}
                                  : a != Clock::duration{0} && a <= want + want / 64 + milliseconds(1) &&
                                        a >= want - want / 8;
      if (fits) return {};
    }
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(want).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return Fail(fmt::format("tls: setsockopt: {}", errnoText(errno)));
    }
    armed_ = want;
    return {};
  }

  Status waitFor(short events, std::optional<Clock::time_point> deadline) {
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      const int r = ::poll(fds, 2, PollTimeout(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(fmt::format("tls: poll: {}", errnoText(errno)));
      // Checked before the timeout, so a stream closed just as its deadline passes reports the
      // close.
      if (closed_.load() || (fds[1].revents & POLLIN) != 0) return Fail(ErrConnClosed);
      if (r == 0) {
        // PollTimeout caps a single wait, so poll can return 0 well before a distant deadline.
        // Only the clock decides.
        if (deadline && Clock::now() >= *deadline) return Fail(ErrDeadline);
        continue;
      }
      // An error or hang-up on the socket also ends here as success; the OpenSSL call that follows
      // meets it and reports it.
      return {};
    }
  }

  // Empty when the socket has no such address, for example after the peer is gone. IPv6 hosts get
  // brackets, the form SplitHostPort takes apart again.
  std::string addrOf(bool local) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int r = local ? getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len)
                        : getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0) return {};
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return {};
    }
    return ss.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  }

  Fd fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  Fd wake_;
  const std::optional<std::chrono::milliseconds> writeLimit_;
  std::mutex sslMu_;  // OpenSSL objects are not safe for concurrent use
  Inbox inbox_;       // guarded by sslMu_
  // The reader's own: where the next recv goes, and the receive timeout set.
  std::unique_ptr<uint8_t[]> spare_;
  std::optional<Clock::duration> armed_;
  std::mutex deadlineMu_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  std::atomic<bool> closed_{false};
};

// Wakes the dial's waits when its Cancel token is stopped: the callback
// (run on the stopping thread) signals an eventfd that every poll of the
// dial watches beside its socket, and a condition for the name lookup.
class DialCancel {
 public:
  static Result<std::unique_ptr<DialCancel>> Make(const std::stop_token& token) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return Fail(fmt::format("eventfd: {}", errnoText(errno)));
    return std::make_unique<DialCancel>(std::move(wake), token);
  }
  DialCancel(Fd wake, const std::stop_token& token) : wake_(std::move(wake)), cb_(token, Signal{this}) {}
  int fd() const { return wake_.get(); }
  bool cancelled() const { return cancelled_.load(); }

  // poll(2) on fd and the wake-up until the deadline: 1 ready, 0 the
  // deadline passed, -1 failed, -2 cancelled.
  int wait(int fd, short events, std::optional<Clock::time_point> deadline) const {
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (cancelled()) return -2;
      const int r = ::poll(fds, 2, PollTimeout(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (cancelled() || (fds[1].revents & POLLIN) != 0) return -2;
      if (r == 0) {
        if (deadline && Clock::now() >= *deadline) return 0;
        continue;
      }
      return 1;
    }
  }

  // For the name lookup's wait.
  std::mutex mu;
  std::condition_variable cv;

 private:
  struct Signal {
    DialCancel* self;
    void operator()() const {
      self->cancelled_.store(true);
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(self->wake_.get(), &one, sizeof one);
      std::lock_guard lk(self->mu);
      self->cv.notify_all();
    }
  };
  Fd wake_;
  std::atomic<bool> cancelled_{false};
  std::stop_callback<Signal> cb_;
};

// Name lookups given up on (deadline or cancel). getaddrinfo cannot be
// interrupted, so the thread that runs it finishes on its own; it is kept
// here and joined by a later hand-over once it has. Never destroyed, so a
// lookup still running at exit does not hold the exit up.
class Lookups {
 public:
  static Lookups& instance() {
    static Lookups* const l = new Lookups();
    return *l;
  }
  void adopt(std::jthread t, std::shared_ptr<std::atomic<bool>> done) {
    std::call_once(hook_, [] { std::atexit([] { instance().atExit(); }); });
    std::vector<std::jthread> finished;
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < left_.size();) {
        if (left_[i].second->load()) {
          finished.push_back(std::move(left_[i].first));
          left_.erase(left_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      left_.emplace_back(std::move(t), std::move(done));
    }
    for (auto& f : finished) f.join();  // each has returned from getaddrinfo
  }

 private:
  // A lookup that has returned is joined; one still inside getaddrinfo
  // cannot be waited for and ends with the process.
  void atExit() {
    std::lock_guard lk(mu_);
    for (auto& [t, done] : left_) {
      if (done->load())
        t.join();
      else
        t.detach();
    }
    left_.clear();
  }

  std::once_flag hook_;
  std::mutex mu_;
  std::vector<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> left_;
};

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo within the dial's deadline and cancel. An IP literal needs no
// lookup; a name is looked up on a thread of its own, waited for here.
Result<AddrInfoPtr> resolve(const std::string& host, const std::string& port,
                            std::optional<Clock::time_point> deadline, DialCancel& cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  auto failed = [&](int gai) {
    return Fail(fmt::format("dial tcp {}:{}: {}", host, port, gai_strerror(gai)));
  };
  if (isIPLiteral(host)) {
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (gai != 0) return failed(gai);
    return AddrInfoPtr(res, freeaddrinfo);
  }
  struct Lookup {
    std::mutex mu;
    bool finished = false;  // guarded by mu
    int gai = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res != nullptr) freeaddrinfo(res);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds the cancel only through its mutex and condition while
  // the dial waits; afterwards it touches nothing but its own records.
  auto notify = std::make_shared<std::atomic<DialCancel*>>(&cancel);
  auto notifyMu = std::make_shared<std::mutex>();
  std::jthread worker([lookup, done, notify, notifyMu, host, port, hints] {
    addrinfo* res = nullptr;
    const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    {
      std::lock_guard lk(lookup->mu);
      lookup->gai = gai;
      lookup->res = res;
      lookup->finished = true;
    }
    {
      std::lock_guard nl(*notifyMu);
      if (DialCancel* c = notify->load()) {
        std::lock_guard lk(c->mu);
        c->cv.notify_all();
      }
    }
    done->store(true);
  });
  auto finished = [&] {
    std::lock_guard lk(lookup->mu);
    return lookup->finished;
  };
  bool ok;
  {
    std::unique_lock lk(cancel.mu);
    auto ready = [&] { return cancel.cancelled() || finished(); };
    if (deadline)
      ok = cancel.cv.wait_until(lk, *deadline, ready);
    else {
      cancel.cv.wait(lk, ready);
      ok = true;
    }
  }
  if (!ok || cancel.cancelled() || !finished()) {
    {
      std::lock_guard nl(*notifyMu);
      notify->store(nullptr);  // the dial returns; its cancel goes with it
    }
    Lookups::instance().adopt(std::move(worker), std::move(done));
    if (cancel.cancelled()) return Fail(ErrDialCancelled);
    return Fail(fmt::format("dial tcp {}:{}: i/o timeout", host, port));
  }
  worker.join();
  std::lock_guard lk(lookup->mu);
  if (lookup->gai != 0) return failed(lookup->gai);
  return AddrInfoPtr(std::exchange(lookup->res, nullptr), freeaddrinfo);
}

Result<Fd> connectTCP(const std::string& host, const std::string& port,
                      std::optional<Clock::time_point> deadline, DialCancel& cancel) {
  auto res = resolve(host, port, deadline, cancel);
  if (!res) return Fail(res.error());
  std::string lastErr = "no address";
  for (addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      lastErr = errnoText(errno);
      continue;
    }
    int r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      lastErr = errnoText(errno);
      continue;
    }
    if (r != 0) {
      const int pr = cancel.wait(fd.get(), POLLOUT, deadline);
      if (pr == -2) return Fail(ErrDialCancelled);
      if (pr == 0) return Fail(fmt::format("dial tcp {}:{}: i/o timeout", host, port));
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (pr < 0 || soerr != 0) {
        lastErr = errnoText(pr < 0 ? errno : soerr);
        continue;
      }
    }
    // Voice frames are small and late ones are useless: no Nagle delay.
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return Fail(fmt::format("dial tcp {}:{}: {}", host, port, lastErr));
}

// Every verification problem of one handshake. The callback lets the
// handshake go on past each one, so that the decision (and what the user is
// shown) rests on the whole list and the certificate, never on whichever
// problem OpenSSL happened to meet first.
struct VerifyLog {
  std::vector<int> errors;
};

// The slot number is registered once for the process; each SSL object then holds its own pointer
// in that slot.
int verifyLogIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Returning 1 overrides OpenSSL's verdict and lets the handshake continue. That is done only after
// the problem is recorded, since DialTLS relies on the list to refuse the server; with nowhere to
// record it, 0 stops the handshake.
int recordVerifyProblem(int preverifyOk, X509_STORE_CTX* store) {
  if (preverifyOk == 1) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto* log = static_cast<VerifyLog*>(SSL_get_ex_data(ssl, verifyLogIndex()));
  if (log == nullptr) return 0;
  log->errors.push_back(X509_STORE_CTX_get_error(store));
  return 1;
}

// Problems a user may knowingly accept for a server they recognise.
bool isTrustProblem(int err) {
  // What is not listed, such as an expired certificate, makes DialTLS report Invalid instead of
  // Untrusted.
  switch (err) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return true;
    default:
      return false;
  }
}

std::string nameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // Without the ESC_MSB flag, bytes above 127 stay as they are, so names outside ASCII remain
  // readable.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO and must be copied before the BIO is freed.
  std::string out(data != nullptr && n > 0 ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

std::string timeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "unknown";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<PeerCertificate> describePeer(SSL* ssl) {
  X509Ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) return std::nullopt;
  PeerCertificate p;
  unsigned int n = 0;
  // The digest covers the whole certificate, so a renewed one gets a new fingerprint even if its
  // key is unchanged.
  if (X509_digest(cert.get(), EVP_sha256(), p.SHA256.data(), &n) != 1 || n != p.SHA256.size()) {
    ERR_clear_error();
    return std::nullopt;
  }
  p.Subject = nameText(X509_get_subject_name(cert.get()));
  p.Issuer = nameText(X509_get_issuer_name(cert.get()));
  p.NotBefore = timeText(X509_get0_notBefore(cert.get()));
  p.NotAfter = timeText(X509_get0_notAfter(cert.get()));
  ERR_clear_error();
  return p;
}

}  // namespace

// For "[x]:9" the bracket closes at index 2, so the host is the one character from index 1 and the
// port starts at index 4. Without brackets a second colon is refused, as the host could end at
// either. The port is not checked: "host:" gives an empty one.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail(fmt::format("address {}: missing port in address", address));
    }
    return std::pair{address.substr(1, close - 1), address.substr(close + 2)};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(fmt::format("address {}: missing port in address", address));
  if (address.find(':') != colon) return Fail(fmt::format("address {}: too many colons in address", address));
  return std::pair{address.substr(0, colon), address.substr(colon + 1)};
}

namespace {
// The certificate chain and the private key, both from one PEM file.
Status loadKeyPair(SSL_CTX* ctx, const std::string& file) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, file.c_str()) != 1) {
    return Fail(fmt::format("tls: loading certificate {}: {}", file, opensslReason()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(fmt::format("tls: loading key {}: {}", file, opensslReason()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Fail(fmt::format("tls: {}: the key does not match the certificate", file));
  }
  return {};
}

using X509StackPtr =
    std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); })>;
}  // namespace

struct KeyPair::Handles {
  X509Ptr cert;
  PKeyPtr key;
  X509StackPtr chain;  // the certificates after the first one
};

KeyPair::KeyPair(std::unique_ptr<Handles> h) : h_(std::move(h)) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(h_->cert.get(), EVP_sha1(), md, &n) == 1) {
    for (unsigned int i = 0; i < n; ++i) hash_ += fmt::format("{:02x}", md[i]);
  }
  ERR_clear_error();
}
KeyPair::~KeyPair() = default;

namespace {
Status useKeyPair(SSL_CTX* ctx, const KeyPair& pair) {
  const auto& h = pair.handles();
  if (SSL_CTX_use_certificate(ctx, h.cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, h.key.get()) != 1) {
    return Fail(fmt::format("tls: using the client certificate: {}", opensslReason()));
  }
  for (int i = 0; h.chain && i < sk_X509_num(h.chain.get()); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(h.chain.get(), i)) != 1) {
      return Fail(fmt::format("tls: using the client certificate: {}", opensslReason()));
    }
  }
  return {};
}
}  // namespace

Result<std::shared_ptr<const KeyPair>> LoadKeyPair(const std::string& file) {
  // The context's own loader reads the file exactly as a dial used to; the
  // handles are then taken from it.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(fmt::format("tls: {}", opensslReason()));
  if (auto k = loadKeyPair(ctx.get(), file); !k) return Fail(k.error());
  auto h = std::make_unique<KeyPair::Handles>();
  X509* cert = SSL_CTX_get0_certificate(ctx.get());
  EVP_PKEY* key = SSL_CTX_get0_privatekey(ctx.get());
  STACK_OF(X509)* chain = nullptr;
  // SSL_CTX_get0_chain_certs spelled out: the macro passes the pointer's
  // address on as a void* without a cast.
  if (cert == nullptr || key == nullptr ||
      SSL_CTX_ctrl(ctx.get(), SSL_CTRL_GET_CHAIN_CERTS, 0, static_cast<void*>(&chain)) != 1) {
    return Fail(fmt::format("tls: loading certificate {}: {}", file, opensslReason()));
  }
  X509_up_ref(cert);
  h->cert.reset(cert);
  EVP_PKEY_up_ref(key);
  h->key.reset(key);
  if (chain != nullptr) h->chain.reset(X509_chain_up_ref(chain));
  return std::shared_ptr<const KeyPair>(std::make_shared<KeyPair>(std::move(h)));
}

Status CheckKeyPair(const std::string& file) {
  auto k = LoadKeyPair(file);
  if (!k) return Fail(k.error());
  return {};
}

Result<std::string> NewSelfSignedIdentity(const std::string& commonName) {
  ERR_clear_error();
  auto failed = [] { return Fail(fmt::format("tls: making a certificate: {}", opensslReason())); };
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return failed();
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failed();
  // A random positive serial, so two identities never share issuer and serial.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return failed();
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) return failed();
  constexpr long kTwentyYears = 20L * 365 * 24 * 3600;
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTwentyYears) == nullptr) {
    return failed();
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return failed();
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_ext_key_usage, "clientAuth"},
        std::pair{NID_key_usage, "critical,digitalSignature"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) return failed();
    const int added = X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (added != 1) return failed();
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failed();
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return failed();
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  if (n <= 0 || data == nullptr) return failed();
  return std::string(data, static_cast<size_t>(n));
}

Result<std::unique_ptr<Stream>> DialTLS(const Dialer& dialer, const std::string& address,
                                        const TLSConfig& tls) {
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline = dialer.Deadline;
  if (dialer.Timeout.count() > 0) {
    const auto t = start + std::chrono::duration_cast<Clock::duration>(dialer.Timeout);
    if (!deadline || t < *deadline) deadline = t;
  }

  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(fmt::format("tls: {}", opensslReason()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (!tls.InsecureSkipVerify) {
    // Honours SSL_CERT_FILE and SSL_CERT_DIR, so tests can trust their own CA.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return Fail(fmt::format("tls: loading trusted roots: {}", opensslReason()));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, recordVerifyProblem);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (tls.Identity) {
    if (auto k = useKeyPair(ctx.get(), *tls.Identity); !k) return Fail(k.error());
  } else if (!tls.CertificateFile.empty()) {
    if (auto k = loadKeyPair(ctx.get(), tls.CertificateFile); !k) return Fail(k.error());
  }

  auto cancel = DialCancel::Make(dialer.Cancel);
  if (!cancel) return Fail(cancel.error());
  auto fd = connectTCP(host, port, deadline, **cancel);
  if (!fd) return Fail(fd.error());

  // Read-ahead: each read from the socket takes whatever has arrived, up to
  // this much, rather than a record header and then its body; a burst of
  // voice frames then costs one system call, not two or three per frame.
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadBuffer);
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return Fail(fmt::format("tls: {}", opensslReason()));
  VerifyLog verifyLog;
  if (SSL_set_ex_data(ssl.get(), verifyLogIndex(), &verifyLog) != 1) {
    return Fail(fmt::format("tls: {}", opensslReason()));
  }
  SSL_set_read_ahead(ssl.get(), 1);
  if (auto a = AttachSocket(ssl.get(), fd->get()); !a) return Fail(a.error());
  const std::string name = tls.ServerName.empty() ? host : tls.ServerName;
  const bool literal = isIPLiteral(name);
  if (!literal) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  if (!tls.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) return Fail(fmt::format("tls: bad server name {}", name));
  }

  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int err = SSL_get_error(ssl.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const int pr = (*cancel)->wait(fd->get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (pr == -2) return Fail(ErrDialCancelled);
      if (pr == 0) return Fail(std::string("tls: handshake timeout"));
      if (pr < 0) return Fail(fmt::format("tls: poll: {}", errnoText(errno)));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      return Fail(std::string("tls: connection closed during handshake"));
    }
    return Fail(fmt::format("tls: handshake failed: {}", opensslReason()));
  }

  if (!tls.InsecureSkipVerify) {
    // The handshake went on past every problem; nothing has been sent on the
    // connection yet, so refusing here leaks nothing to the server.
    const auto peer = describePeer(ssl.get());
    if (!peer) return Fail(fmt::format("tls: certificate verify failed for {}: no certificate", name));
    if (tls.PinnedSHA256) {
      if (CRYPTO_memcmp(tls.PinnedSHA256->data(), peer->SHA256.data(), peer->SHA256.size()) != 0) {
        return Fail(Error(fmt::format("tls: the server's certificate for {} is not the pinned one", name),
                          CertificateError{CertificateProblem::PinMismatch, *peer}));
      }
    } else if (!verifyLog.errors.empty()) {
      const bool onlyTrust = std::all_of(verifyLog.errors.begin(), verifyLog.errors.end(), isTrustProblem);
      return Fail(Error(
          fmt::format("tls: certificate verify failed for {}: {}", name,
                      X509_verify_cert_error_string(verifyLog.errors.front())),
          CertificateError{onlyTrust ? CertificateProblem::Untrusted : CertificateProblem::Invalid, *peer}));
    }
  }
  SSL_set_ex_data(ssl.get(), verifyLogIndex(), nullptr);

  return NewTLSStream(std::move(*fd), std::move(ctx), std::move(ssl));
}

// No deadline gives -1, which poll takes as forever, and a passed one gives 0. The cast drops
// fractions, so 1 is added: with 1.7 ms left, poll gets 2 and does not wake just before the
// deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left) + 1;
}

int PollUntil(int fd, short events, std::optional<Clock::time_point> deadline) {
  pollfd p{fd, events, 0};
  int r;
  do {
    // The remaining time is worked out again on each round, so signals cannot stretch the wait.
    r = ::poll(&p, 1, PollTimeout(deadline));
  } while (r < 0 && errno == EINTR);
  return r;
}

// The BIO holds only the descriptor's number and never closes it; the caller's Fd must outlive the
// SSL object's use of it.
Status AttachSocket(SSL* ssl, int fd) {
  BIO_METHOD* method = socketMethod();
  if (method == nullptr) return Fail(fmt::format("tls: {}", opensslReason()));
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return Fail(fmt::format("tls: {}", opensslReason()));
  // The data slot is a pointer; it carries the descriptor, never dereferenced.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));  // NOLINT(performance-no-int-to-ptr)
  SSL_set_bio(ssl, bio, bio);                                             // the SSL object owns the BIO now
  return {};
}

Result<std::unique_ptr<Stream>> NewTLSStream(Fd fd, SslCtxPtr ctx, SslPtr ssl,
                                             std::optional<std::chrono::milliseconds> writeLimit) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(fmt::format("eventfd: {}", errnoText(errno)));
  auto s =
      std::make_unique<TLSStream>(std::move(fd), std::move(ctx), std::move(ssl), std::move(wake), writeLimit);
  if (auto r = s->ReadOwnSocket(); !r) return Fail(r.error());
  return std::unique_ptr<Stream>(std::move(s));
}

std::string FormatFingerprint(const Fingerprint& f) {
  std::string out;
  out.reserve(f.size() * 3);
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ':';
    out += fmt::format("{:02x}", f[i]);
  }
  return out;
}

// The length check comes first and keeps every index below in range: 32 bytes need 32 * 3 - 1 = 95
// characters. Upper case is accepted too, though FormatFingerprint writes lower case. "a7" gives
// 10 << 4 | 7, which is 0xA7.
std::optional<Fingerprint> ParseFingerprint(std::string_view text) {
  Fingerprint f{};
  if (text.size() != f.size() * 3 - 1) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < f.size(); ++i) {
    const size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return std::nullopt;
    const int hi = nibble(text[at]), lo = nibble(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    f[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return f;
}

}  // namespace quorle

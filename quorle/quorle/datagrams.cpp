// Voice by datagram: the UDP socket of a client, its task, its pings and the
// choice of transport.

#include "quorle/internal/datagrams.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorle/internal/handlers.h"
#include "quorle/varint/varint.h"

namespace quorle::internal {

namespace {
using std::chrono::milliseconds;

constexpr uint8_t kPingHeader = 0x20;  // type 1 in the top three bits
// Datagrams taken per wake-up before the task looks at its clock again, so
// that a flood cannot starve the pings and the transport decision.
constexpr size_t kBatch = 64;
// Voice of a speaker the mirror does not know yet: how many datagrams and
// for how long they wait for the read task.
constexpr size_t kMaxHeld = 64;
constexpr milliseconds kHoldFor{500};

uint64_t micros(std::chrono::steady_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

bool sameAddress(const sockaddr_storage& a, socklen_t alen, const sockaddr_storage& b, socklen_t blen) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return alen == blen && std::memcmp(&a, &b, alen) == 0;
}

milliseconds since(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then) {
  return std::chrono::duration_cast<milliseconds>(now - then);
}
}  // namespace

DatagramTiming& DefaultDatagramTiming() {
  static DatagramTiming t;
  return t;
}

bool ChooseDatagrams(const TransportView& v, const DatagramTiming& t) {
  if (!v.haveSocket) return false;
  const bool pingsComing = v.sincePingBack && *v.sincePingBack < t.pingsLost;
  if (!v.onUDP) {
    if (!pingsComing) return false;
    // The first ping back is enough; after a fallback, both directions
    // must have shown they work again.
    return !v.fellBack || (v.good - v.goodAtFallback > 3 && v.serverGood - v.serverGoodAtFallback > 3);
  }
  if (v.sinceConnect >= t.fallback && (v.good == 0 || v.serverGood == 0)) return false;
  return pingsComing;
}

size_t EncodeUDPPing(std::span<uint8_t, 16> out, uint64_t timestamp) {
  out[0] = kPingHeader;
  const size_t n = varint::Encode(std::span(out).subspan(1), static_cast<int64_t>(timestamp & INT64_MAX));
  return 1 + n;
}

bool Datagrams::SetKey(std::span<const uint8_t> key, std::span<const uint8_t> clientNonce,
                       std::span<const uint8_t> serverNonce) {
  std::lock_guard lk(mu_);
  return crypt_.SetKey(key, clientNonce, serverNonce);
}

bool Datagrams::Resync(std::span<const uint8_t> serverNonce) {
  std::lock_guard lk(mu_);
  return crypt_.SetDecryptNonce(serverNonce);
}

std::optional<Block> Datagrams::EncryptNonce() {
  std::lock_guard lk(mu_);
  if (!crypt_.Valid()) return std::nullopt;
  return crypt_.EncryptNonce();
}

bool Datagrams::Open(const std::string& remote) {
  if (open_.load()) return true;
  // "host:port" or "[v6]:port", numeric, as the TLS connection reports it.
  const auto colon = remote.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = remote.substr(0, colon);
  const std::string port = remote.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // Blocking: the task waits in its receive (see Run); sends never wait.
  base::UniqueFd fd(::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Bound at once (to any port), so the task can read before the first send.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(res->ai_family);
  const socklen_t anyLen = res->ai_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), anyLen) != 0) return false;
  // Room for bursts: many speakers at once come to 1,000 datagrams a second,
  // and a burst of more than the nonce window lost while this task waited
  // for a processor leaves every later datagram undecryptable until a
  // resync. The kernel caps it (net.core.rmem_max); a smaller buffer is no
  // reason to give up UDP.
  const int room = 1 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::memcpy(&peer_, res->ai_addr, res->ai_addrlen);
  peerLen_ = static_cast<socklen_t>(res->ai_addrlen);
  fd_ = std::move(fd);
  connected_ = Clock::now();
  open_.store(true);
  return true;
}

int Datagrams::LocalPort() const {
  if (!open_.load()) return 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

bool Datagrams::sendPlain(std::span<const uint8_t> plain) {
  if (!open_.load() || plain.size() > CryptState::kMaxPlain) return false;
  std::array<uint8_t, CryptState::kMaxDatagram> out;
  // Encrypted and sent under one lock, so the nonces leave in order.
  std::lock_guard lk(mu_);
  if (!crypt_.Encrypt(plain, out)) return false;
  const ssize_t n =
      ::sendto(fd_.get(), out.data(), plain.size() + CryptState::kHeaderBytes, MSG_NOSIGNAL | MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&peer_), peerLen_);
  if (n < 0) return false;
  sent_.fetch_add(1);
  return true;
}

bool Datagrams::SendVoice(std::span<const uint8_t> plain) { return useUDP_.load() && sendPlain(plain); }

void Datagrams::ServerCounts(const CryptCounters& c) {
  serverGood_.store(c.good);
  serverLate_.store(c.late);
  serverLost_.store(c.lost);
  serverResync_.store(c.resync);
}

CryptCounters Datagrams::Server() const {
  return {serverGood_.load(), serverLate_.load(), serverLost_.load(), serverResync_.load()};
}

CryptCounters Datagrams::Received() {
  std::lock_guard lk(mu_);
  return crypt_.Counters();
}

float Datagrams::PingAverage() const { return std::bit_cast<float>(pingAvg_.load()); }
float Datagrams::PingVariance() const { return std::bit_cast<float>(pingVar_.load()); }

void Datagrams::tick(Clock::time_point now) {
  std::array<uint8_t, 16> ping;
  (void)sendPlain(std::span(ping).first(EncodeUDPPing(ping, micros(now))));
  decide(now);
}

void Datagrams::decide(Clock::time_point now) {
  TransportView v;
  v.haveSocket = open_.load();
  v.onUDP = useUDP_.load();
  v.fellBack = fellBack_;
  v.sinceConnect = since(now, connected_);
  if (lastPingBack_) v.sincePingBack = since(now, *lastPingBack_);
  v.good = Received().good;
  v.serverGood = serverGood_.load();
  v.goodAtFallback = goodAtFallback_;
  v.serverGoodAtFallback = serverGoodAtFallback_;
  const bool udp = ChooseDatagrams(v, timing_);
  if (v.onUDP && !udp) {
    fellBack_ = true;
    goodAtFallback_ = v.good;
    serverGoodAtFallback_ = v.serverGood;
  }
  useUDP_.store(udp);
}

bool Datagrams::receive(std::stop_token& st, Client& c, const std::weak_ptr<Client>& weak, bool& gone) {
  // On the task's stack: about 70 KB, nothing allocated per wake-up.
  struct Slot {
    std::array<uint8_t, CryptState::kMaxDatagram + 1> bytes;
    sockaddr_storage from;
    iovec iov;
  };
  std::array<Slot, kBatch> slots;
  std::array<mmsghdr, kBatch> msgs{};
  for (size_t i = 0; i < kBatch; ++i) {
    Slot& s = slots[i];
    s.iov = {s.bytes.data(), s.bytes.size()};
    msgs[i].msg_hdr.msg_name = &s.from;
    msgs[i].msg_hdr.msg_namelen = sizeof s.from;
    msgs[i].msg_hdr.msg_iov = &s.iov;
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Waits for the first datagram (up to the receive timeout) and takes every
  // one that has arrived with it: one system call, however many came.
  const int got = ::recvmmsg(fd_.get(), msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
  // The stop shuts the socket down, which ends the wait with nothing.
  if (st.stop_requested()) return false;
  // The receive timeout, or a moment without memory; anything else (a
  // closed descriptor) would fail again at once.
  if (got < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOMEM || errno == ENOBUFS;
  const auto now = Clock::now();
  for (int i = 0; i < got; ++i) {
    Slot& s = slots[static_cast<size_t>(i)];
    const auto& h = msgs[static_cast<size_t>(i)];
    if (!sameAddress(s.from, h.msg_hdr.msg_namelen, peer_, peerLen_)) {
      faults_.foreign.fetch_add(1);
      continue;
    }
    // MSG_TRUNC in the flags: longer than the buffer, so too long rather
    // than cut to fit.
    if ((h.msg_hdr.msg_flags & MSG_TRUNC) != 0 || h.msg_len > CryptState::kMaxDatagram) {
      faults_.size.fetch_add(1);
      continue;
    }
    if (Handle(c, weak, std::span(s.bytes).first(h.msg_len), now)) {
      gone = true;
      return false;
    }
  }
  return true;
}

bool Datagrams::Handle(Client& c, const std::weak_ptr<Client>& weak, std::span<const uint8_t> datagram,
                       Clock::time_point now) {
  if (datagram.size() > CryptState::kMaxDatagram || datagram.size() < CryptState::kHeaderBytes) {
    faults_.size.fetch_add(1);
    return false;
  }
  std::array<uint8_t, CryptState::kMaxPlain> plain;
  size_t plainSize = 0;
  DatagramFault fault;
  {
    std::lock_guard lk(mu_);
    fault = crypt_.Decrypt(datagram, plain, plainSize);
  }
  if (fault != DatagramFault::None) {
    if (fault == DatagramFault::Replay) {
      faults_.replay.fetch_add(1);
      return false;
    }
    (fault == DatagramFault::Window ? faults_.window : faults_.tag).fetch_add(1);
    // Datagrams that keep failing: our decrypt nonce is off. Ask the server
    // for its nonce, at most once per period.
    const auto lastGood = lastGood_.value_or(connected_);
    if (since(now, lastGood) > timing_.resync &&
        (!lastResyncAsked_ || since(now, *lastResyncAsked_) > timing_.resync)) {
      lastResyncAsked_ = now;
      (void)c.Conn->WriteProto(MumbleProto::CryptSetup());  // a failed write ends the read task
    }
    return false;
  }
  lastGood_ = now;
  const auto packet = std::span<const uint8_t>(plain).first(plainSize);
  if (packet.empty()) return false;
  if (packet[0] == kPingHeader) {
    auto [stamp, bytes] = varint::Decode(packet.subspan(1));
    const uint64_t nowUs = micros(now);
    if (bytes == 0 || stamp < 0 || static_cast<uint64_t>(stamp) > nowUs) return false;
    lastPingBack_ = now;
    pingsBack_.fetch_add(1);
    if (pingFill_ <= pingTimes_.size()) ++pingFill_;
    const auto [avg, var] =
        pingWindowAdd(pingTimes_, pingFill_, static_cast<float>(nowUs - static_cast<uint64_t>(stamp)) / 1000);
    pingAvg_.store(std::bit_cast<uint32_t>(avg));
    pingVar_.store(std::bit_cast<uint32_t>(var));
    // The first ping back (or one after a fallback) may switch at once.
    if (!useUDP_.load()) decide(now);
    return false;
  }
  // Voice: the same entry as a tunnelled frame. The mirror is the read
  // task's; its reader side keeps the read task from changing it meanwhile.
  return deliver(c, weak, packet, now, true);
}

bool Datagrams::deliver(Client& c, const std::weak_ptr<Client>& weak, std::span<const uint8_t> packet,
                        Clock::time_point now, bool mayHold) {
  std::shared_ptr<Client> self = weak.lock();
  if (!self) return true;
  {
    ReadLock lk(state(c).volatile_);
    // A speaker's first datagrams can overtake the UserState that the TLS
    // connection brings for them: held a moment for the read task, rather
    // than dropped as from nobody.
    auto [session, bytes] = varint::Decode(packet.subspan(1));
    if (mayHold && bytes != 0 && !findUser(c, static_cast<uint32_t>(session))) {
      if (held_.size() < kMaxHeld) held_.push_back({now, std::vector<uint8_t>(packet.begin(), packet.end())});
    } else {
      std::lock_guard voice(state(c).voiceMu);
      (void)handleVoicePacket(c, packet);
    }
  }
  self.reset();
  // That may have been the last reference: the client is then gone.
  return weak.expired();
}

bool Datagrams::retryHeld(Client& c, const std::weak_ptr<Client>& weak, Clock::time_point now) {
  std::deque<HeldVoice> waiting;
  waiting.swap(held_);
  for (auto& h : waiting) {
    // Past the wait, the speaker is taken as unknown (and dropped there).
    const bool wait = since(now, h.at) < kHoldFor;
    if (deliver(c, weak, h.packet, h.at, wait)) return true;
  }
  return false;
}

void Datagrams::Run(std::stop_token st, Client& c) {
  const std::weak_ptr<Client> weak = c.weak_from_this();
  const int fd = fd_.get();
  // Wakes the receive: a shut-down socket's wait ends at once.
  std::stop_callback onStop(st, [fd] { ::shutdown(fd, SHUT_RD); });
  auto nextPing = Clock::now();
  std::optional<Clock::duration> armed;
  while (!st.stop_requested()) {
    auto now = Clock::now();
    if (now >= nextPing) {
      tick(now);
      nextPing = now + timing_.ping;
    }
    if (!held_.empty() && retryHeld(c, weak, now)) return;  // gone: touch nothing
    // The receive timeout is the time to the next ping (5 ms while voice is
    // held for the mirror). It counts from each receive, so it is set again
    // only once the ping has come nearer than it by more than a little, or
    // the wait must be much longer: with voice arriving, about thirty
    // system calls per ping period, not one per datagram.
    Clock::duration want = std::max<Clock::duration>(nextPing - now, milliseconds(1));
    if (!held_.empty()) want = std::min<Clock::duration>(want, milliseconds(5));
    if (!armed || *armed > want + want / 16 + milliseconds(1) || *armed < want / 2) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(want).count();
      timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
      armed = want;
    }
    bool gone = false;
    if (!receive(st, c, weak, gone)) return;  // gone: touch nothing; the client may be destroyed
  }
}

}  // namespace quorle::internal

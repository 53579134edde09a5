#pragma once
// The datagram transport of one client: its UDP socket to the server, the
// crypt state of both directions, the UDP pings and the choice between
// datagrams and the TLS tunnel for outgoing voice. Its task (a jthread of
// the Client, Client::udpTask_) reads the socket and sends the pings.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "quorle/fwd.h"
#include "quorle/internal/cryptstate.h"

namespace quorle::internal {

// How often and how soon; the tests shorten them (before dialling).
struct DatagramTiming {
  std::chrono::milliseconds ping{5000};        // a UDP ping this often
  std::chrono::milliseconds tcpPing{5000};     // the TCP Ping's period
  std::chrono::milliseconds pingsLost{15000};  // no UDP ping back for this long: tunnel
  std::chrono::milliseconds fallback{20000};   // this long after connecting, a count still 0: tunnel
  std::chrono::milliseconds resync{5000};      // failing this long: ask for a resync, once per this
};
// The timings clients made from now on take. Set from the test's own thread
// before it dials; read when a client is made.
DatagramTiming& DefaultDatagramTiming();

// What the choice of transport looks at.
struct TransportView {
  bool haveSocket = false;  // a key and an open socket (and not forced to the tunnel)
  bool onUDP = false;
  bool fellBack = false;  // went back to the tunnel at least once
  std::chrono::milliseconds sinceConnect{0};
  std::optional<std::chrono::milliseconds> sincePingBack;  // none back yet: nullopt
  uint32_t good = 0;                                       // datagrams we decrypted
  uint32_t serverGood = 0;                                 // ours the server decrypted, as its Ping said
  uint32_t goodAtFallback = 0;
  uint32_t serverGoodAtFallback = 0;
};
// True: send voice by datagram.
bool ChooseDatagrams(const TransportView& v, const DatagramTiming& t);

// The plain packet of a UDP ping: header 0x20 and a varint timestamp.
size_t EncodeUDPPing(std::span<uint8_t, 16> out, uint64_t timestamp);

// Fault counters of incoming datagrams (any thread reads them).
struct DatagramFaults {
  std::atomic<uint64_t> foreign{0};  // not from the server's address
  std::atomic<uint64_t> size{0};     // too short or too long
  std::atomic<uint64_t> tag{0};      // failed the tag (or no key yet)
  std::atomic<uint64_t> replay{0};
  std::atomic<uint64_t> window{0};
};

class Datagrams {
 public:
  explicit Datagrams(DatagramTiming t) : timing_(t) {}

  // Read task: the CryptSetup cases. False for fields of the wrong size.
  bool SetKey(std::span<const uint8_t> key, std::span<const uint8_t> clientNonce,
              std::span<const uint8_t> serverNonce);
  bool Resync(std::span<const uint8_t> serverNonce);
  std::optional<Block> EncryptNonce();

  // Read task: the socket to the server's address ("host:port" as the TLS
  // connection reports it). False when none can be made.
  bool Open(const std::string& remote);
  bool IsOpen() const { return open_.load(); }
  // The socket's own port (0 before Open).
  int LocalPort() const;

  // The task's body; Client's weak self for the voice path.
  void Run(std::stop_token st, Client& c);

  // One datagram from the server's address: decrypted and handed on (a
  // ping's round trip, or voice to the voice-packet entry), or refused and
  // counted. True when the client is gone (being destroyed, or this was
  // its last reference): touch nothing of it then. Datagram task (and the
  // fuzz target, on its own thread).
  bool Handle(Client& c, const std::weak_ptr<Client>& weak, std::span<const uint8_t> datagram,
              std::chrono::steady_clock::time_point now);

  // Any thread: one plain voice packet by datagram. False when it was not
  // sent (no key, too long, socket error): the caller tunnels it.
  bool SendVoice(std::span<const uint8_t> plain);
  bool UseUDP() const { return useUDP_.load(); }

  // The server's counts of our datagrams (read task, from its Ping).
  void ServerCounts(const CryptCounters& c);
  CryptCounters Server() const;
  CryptCounters Received();
  uint32_t PingsBack() const { return pingsBack_.load(); }
  float PingAverage() const;
  float PingVariance() const;
  const DatagramFaults& Faults() const { return faults_; }
  const DatagramTiming& Timing() const { return timing_; }
  uint64_t Sent() const { return sent_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  bool sendPlain(std::span<const uint8_t> plain);
  // One wait for datagrams and what came; false once the task must end
  // (stopped, the socket failed, or gone: the client was destroyed).
  bool receive(std::stop_token& st, Client& c, const std::weak_ptr<Client>& weak, bool& gone);
  // Sends a UDP ping and decides; decide alone chooses the transport.
  void tick(Clock::time_point now);
  // The voice entry, or held when the speaker is not in the mirror yet (and
  // mayHold); retryHeld hands the held ones on. True: the client is gone.
  bool deliver(Client& c, const std::weak_ptr<Client>& weak, std::span<const uint8_t> packet,
               Clock::time_point now, bool mayHold);
  bool retryHeld(Client& c, const std::weak_ptr<Client>& weak, Clock::time_point now);
  void decide(Clock::time_point now);

  const DatagramTiming timing_;
  base::UniqueFd fd_;  // set by Open (read task) before the task starts
  sockaddr_storage peer_{};
  socklen_t peerLen_ = 0;
  std::atomic<bool> open_{false};

  std::mutex mu_;  // the crypt state, and the order of encrypt and send
  CryptState crypt_;

  std::atomic<bool> useUDP_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint32_t> pingsBack_{0};
  std::atomic<uint32_t> pingAvg_{0};  // float bits
  std::atomic<uint32_t> pingVar_{0};
  std::atomic<uint32_t> serverGood_{0}, serverLate_{0}, serverLost_{0}, serverResync_{0};
  DatagramFaults faults_;

  // The task's own.
  Clock::time_point connected_ = Clock::now();
  std::optional<Clock::time_point> lastPingBack_;
  std::optional<Clock::time_point> lastGood_;
  std::optional<Clock::time_point> lastResyncAsked_;
  bool fellBack_ = false;
  uint32_t goodAtFallback_ = 0;
  uint32_t serverGoodAtFallback_ = 0;
  struct HeldVoice {
    Clock::time_point at;
    std::vector<uint8_t> packet;
  };
  std::deque<HeldVoice> held_;
  std::array<float, 12> pingTimes_{};
  size_t pingFill_ = 0;
};

}  // namespace quorle::internal

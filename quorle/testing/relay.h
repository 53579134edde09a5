#pragma once
// A relay between one client and a server on 127.0.0.1: TCP and UDP on the
// same port, as the server has them, so a client dialling the relay sends
// its datagrams through it too. The test can block or drop datagrams in
// either direction, drop a burst, and add loss and jitter. TCP has a model
// of loss: a lost segment holds everything behind it for a retransmission
// time, as a real TCP connection would (the relay cannot lose bytes).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quorle/error.h"

namespace quorletest {

class Relay {
 public:
  // Forwards to the server's loopback port.
  static quorle::Result<std::unique_ptr<Relay>> Start(int serverPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // "localhost:PORT" (the test certificate's name).
  std::string Address() const;
  int Port() const;

  // Datagrams of one direction are dropped while set.
  std::atomic<bool> blockUp{false};    // client to server
  std::atomic<bool> blockDown{false};  // server to client
  // The next this many server-to-client datagrams are dropped.
  std::atomic<int> dropDown{0};
  // Random loss (0..1) and a delay of 0..jitter, per datagram and direction;
  // TCP: per chunk read, a lost one waits tcpRetransmit, and order is kept.
  std::atomic<double> loss{0};
  std::atomic<int> jitterMs{0};
  std::atomic<int> tcpRetransmitMs{200};

  // Sends bytes to the client as if the server had (false before the
  // client's first datagram).
  bool InjectDown(std::span<const uint8_t> bytes);
  std::atomic<bool> clientKnown{false};

  // Datagrams forwarded and dropped, both directions.
  std::atomic<uint64_t> forwarded{0};
  std::atomic<uint64_t> dropped{0};

  struct Impl;

 private:
  Relay() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorletest

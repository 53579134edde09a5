#pragma once
// The TLS connection as a Stream, one shape for both ends: the client's dial
// and the test harness's server side use the same stream, the same socket BIO
// and the same poll wait. Only for code that includes OpenSSL's headers
// itself (see ossl.h).

#include <chrono>
#include <memory>
#include <optional>

#include "base/unique_fd.h"
#include "quorle/conn.h"
#include "quorle/error.h"
#include "quorle/internal/ossl.h"

namespace quorle {

// Milliseconds left until the deadline, for poll(); -1 waits forever.
int PollTimeout(std::optional<std::chrono::steady_clock::time_point> deadline);

// poll(2) on one descriptor until the deadline, EINTR retried: > 0 ready,
// 0 the deadline passed, < 0 failed (errno says why).
int PollUntil(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);

// Gives ssl a BIO over the socket fd that sends with MSG_NOSIGNAL: a write to
// a connection the peer has shut down fails with EPIPE instead of raising
// SIGPIPE, and the process's signal dispositions stay as they are. The SSL
// object owns the BIO; the descriptor stays the caller's.
Status AttachSocket(SSL* ssl, int fd);

// The stream over a connected non-blocking socket whose handshake is done.
// OpenSSL calls are serialised by the stream's own mutex, and it waits in
// poll outside it, so a blocked read never stalls a writer; Close wakes a
// waiting read through an eventfd. A write waits at most writeLimit for the
// socket each time (none: without limit).
Result<std::unique_ptr<Stream>> NewTLSStream(base::UniqueFd fd, SslCtxPtr ctx, SslPtr ssl,
                                             std::optional<std::chrono::milliseconds> writeLimit = {});

}  // namespace quorle

/*
 * Plays the server end of a TLS connection inside a test and can bring up a whole client session
 * against it. Listen chooses certificate files and opens the port, Accept turns a connection into
 * the framed conn_, and the read and send calls then work through conn_, failing while it is
 * empty. Bytes going out are also appended to sent_ while recording_ holds, and the destructor
 * writes them to a file. StartScriptedSession runs these steps in order against a dial that is
 * already in progress.
 */
#include "testing/scripted.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"
#include "quorle/internal/tlsstream.h"
#include "testing/ossl.h"

namespace quorletest {

using quorle::Error;
using quorle::Fail;
using quorle::Result;
using quorle::Status;
using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<ScriptedServer>> ScriptedServer::Listen(ScriptedOptions options) {
  // The constructor is private, so make_unique cannot be used. An early return destroys s, and
  // with it closes the socket if one was opened.
  std::unique_ptr<ScriptedServer> s(new ScriptedServer());
  s->recording_ = std::getenv("TOLVAN_RECORD_SEEDS") != nullptr;
  s->frameTimeout_ = options.frameTimeout;
  if (options.cert == ScriptedOptions::Cert::TestCA) {
    auto ca = TestCA::Get();
    if (!ca) return Fail(ca.error());
    auto cert = (*ca)->ServerCert();
    if (!cert) return Fail(cert.error());
    s->certFile_ = cert->certFile;
    s->keyFile_ = cert->keyFile;
  } else {
    // The CA is made anyway, so the client trusts it and only it.
    if (auto ca = TestCA::Get(); !ca) return Fail(ca.error());
    auto dir = TempDir::Make("tolvan-selfsigned");
    if (!dir) return Fail(dir.error());
    auto cert = MakeSelfSigned(dir->Path(), "server", "localhost");
    if (!cert) return Fail(cert.error());
    s->certFile_ = cert->certFile;
    s->keyFile_ = cert->keyFile;
    // The holder moves into the server because Accept reads both files for each connection; a
    // local one would remove the folder as soon as Listen returned.
    s->selfSignedDir_.emplace(std::move(*dir));
  }
  s->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return Fail(fmt::format("scripted server: socket: {}", std::strerror(errno)));
  // Set before listen so that accepted connections inherit it and
  // advertise the small window from the start.
  if (options.receiveBuffer > 0 && ::setsockopt(s->listenFd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                                                sizeof options.receiveBuffer) != 0) {
    return Fail(fmt::format("scripted server: receive buffer: {}", std::strerror(errno)));
  }
  // sin_port stays 0, so the kernel picks a free port at bind and getsockname writes it back into
  // a. Once listen has succeeded, the kernel completes TCP connections by itself: a client may
  // connect before Accept is called, but its TLS handshake waits for Accept.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s->listenFd_, 4) != 0 ||
      ::getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(fmt::format("scripted server: listen: {}", std::strerror(errno)));
  }
  s->port_ = ntohs(a.sin_port);
  return s;
}

namespace {

// The file for one scripted server's recording: the test program's name, its
// process and a count, so that the programs ctest runs side by side never
// share a name.
std::string recordingPath(const char* dir) {
  // Process 4242 of a program session_test names its first recording
  // scripted-session_test-4242-0.bin and its second scripted-session_test-4242-1.bin.
  static std::atomic<unsigned> count{0};
  return fmt::format("{}/scripted-{}-{}-{}.bin", dir, program_invocation_short_name, ::getpid(), count++);
}

}  // namespace

ScriptedServer::~ScriptedServer() {
  // recording_ is tested as well as sent_, because a recording given up at a frame's header can
  // still have that frame's payload left in sent_.
  if (recording_ && !sent_.empty()) {
    if (const char* dir = std::getenv("TOLVAN_RECORD_SEEDS")) {
      // fopen does not create the directory; if it is missing, the recording is dropped silently.
      if (std::FILE* f = std::fopen(recordingPath(dir).c_str(), "wb")) {
        std::fwrite(sent_.data(), 1, sent_.size(), f);
        std::fclose(f);
      }
    }
  }
  conn_.reset();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string ScriptedServer::Address() const { return fmt::format("localhost:{}", port_); }

Status ScriptedServer::Accept(std::chrono::milliseconds limit) {
  // One deadline covers both the wait for a client and the TLS handshake: with a limit of 5 s, a
  // client that connects after 3 s has 2 s left for the handshake.
  const auto deadline = Clock::now() + limit;
  if (quorle::PollUntil(listenFd_, POLLIN, deadline) <= 0) {
    return Fail(std::string("scripted server: no client connected"));
  }
  // Non-blocking, so that SSL_accept returns when it would have to wait and the loop below can
  // hold to the deadline.
  base::UniqueFd fd(::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!fd) return Fail(fmt::format("scripted server: accept: {}", std::strerror(errno)));
  // Small frames go out at once instead of waiting for earlier data to be acknowledged. The result
  // is ignored, since a failure costs only time.
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail("scripted server: " + OpensslError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail("scripted server: loading certificate: " + OpensslError());
  }
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return Fail("scripted server: " + OpensslError());
  // The library's own socket BIO: writing to a client that hung up is an
  // error here, not a SIGPIPE that ends the test process.
  if (auto a = quorle::AttachSocket(ssl.get(), fd.get()); !a) return Fail(a.error());
  // SSL_accept is repeated on the same object until it returns 1. A handshake both reads and
  // writes, so the direction to poll for comes from the error of the last attempt.
  for (;;) {
    const int r = SSL_accept(ssl.get());
    if (r == 1) break;
    const int err = SSL_get_error(ssl.get(), r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      return Fail("scripted server: handshake: " + OpensslError());
    }
    if (quorle::PollUntil(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) == 0) {
      return Fail(std::string("scripted server: handshake timeout"));
    }
  }
  // Read before ssl is moved into the stream, and copied, because the returned text belongs to the
  // SSL object. It is null when the client sent no name.
  const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
  sni_ = name != nullptr ? name : "";
  // Writes are bounded too: a client that stopped reading must not hang the test.
  auto stream = quorle::NewTLSStream(std::move(fd), std::move(ctx), std::move(ssl), std::chrono::seconds(20));
  if (!stream) return Fail(stream.error());
  // Set only after all the steps above have worked, so a failed first Accept leaves conn_ empty
  // and later reads and sends report that there is no connection.
  conn_ = quorle::NewConn(std::move(*stream));
  conn_->Timeout = frameTimeout_;
  return {};
}

Result<ScriptedServer::Frame> ScriptedServer::ReadFrame() {
  if (!conn_) return Fail(std::string("scripted server: not connected"));
  auto p = conn_->ReadPacket();
  if (!p) return Fail(p.error());
  return Frame{p->type, std::string(reinterpret_cast<const char*>(p->data.data()), p->data.size())};
}

// Frames passed over are lost to later reads. The frame timeout applies to each read, not to the
// whole search, so a client that keeps sending other types prolongs it.
Result<ScriptedServer::Frame> ScriptedServer::ReadFrameOfType(uint16_t type) {
  for (;;) {
    auto f = ReadFrame();
    if (!f || f->type == type) return f;
  }
}

// The order matters: an Authenticate that came before Version would be skipped as a frame of
// another type, and the second read would not find it.
Result<MumbleProto::Authenticate> ScriptedServer::Handshake() {
  auto v = Read<MumbleProto::Version>();
  if (!v) return Fail(Error("scripted server: reading Version: " + v.error().Message()));
  auto a = Read<MumbleProto::Authenticate>();
  if (!a) return Fail(Error("scripted server: reading Authenticate: " + a.error().Message()));
  return a;
}

Status ScriptedServer::Send(const google::protobuf::MessageLite& m) {
  auto type = quorle::MessageTypeOf(m);
  if (!type) return Fail(quorle::ErrUnknownMessageType);
  return SendAs(*type, m);
}

// The type is sent as given and need not be the one that belongs to m, so a test can put one
// message's bytes under another's number.
Status ScriptedServer::SendAs(uint16_t type, const google::protobuf::MessageLite& m) {
  return SendFrame(type, m.SerializePartialAsString());
}

void ScriptedServer::record(std::span<const uint8_t> bytes) {
  // A session of more than 64 KiB (the oversized frames of the limit tests)
  // would only slow the fuzzer down as a seed; it is not kept at all.
  constexpr size_t kMaxRecording = 64 << 10;
  // Checked before appending, so sent_ never grows past the limit: with 65530 bytes kept, a 6-byte
  // header still fits (65536), and the next byte ends the recording.
  if (sent_.size() + bytes.size() > kMaxRecording) {
    recording_ = false;
    sent_.clear();
    return;
  }
  sent_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Status ScriptedServer::SendFrame(uint16_t type, std::span<const uint8_t> payload) {
  if (!conn_) return Fail(std::string("scripted server: not connected"));
  if (recording_) {
    const auto n = static_cast<uint32_t>(payload.size());
    // Two bytes of type, then four of length, high byte first: type 5 with 300 payload bytes gives
    // 00 05 00 00 01 2C. Built only for the recording, since WritePacket takes the type and the
    // payload apart.
    const uint8_t h[6] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                          static_cast<uint8_t>(n >> 24),   static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8),    static_cast<uint8_t>(n)};
    record(h);
    record(payload);
  }
  return conn_->WritePacket(type, payload);
}

Status ScriptedServer::SendFrame(uint16_t type, const std::string& payload) {
  return SendFrame(type, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// The length is not checked against anything and no payload follows, so a test can announce more
// than it will send.
Status ScriptedServer::SendHeader(uint16_t type, uint32_t length) {
  const uint8_t h[6] = {static_cast<uint8_t>(type >> 8),    static_cast<uint8_t>(type),
                        static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8),  static_cast<uint8_t>(length)};
  return SendRaw(h);
}

Status ScriptedServer::SendRaw(std::span<const uint8_t> bytes) {
  if (!conn_) return Fail(std::string("scripted server: not connected"));
  if (recording_) record(bytes);
  return conn_->Write(bytes);
}

bool ScriptedServer::WaitClientClosed(std::chrono::milliseconds limit) {
  if (!conn_) return false;
  const auto saved = conn_->Timeout;
  // Fixed once for the whole wait; frames that still arrive are read and dropped, and do not
  // extend it.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    conn_->Timeout = left;
    auto p = conn_->ReadPacket();
    if (!p) {
      conn_->Timeout = saved;
      // Running out of time means the client is still there; any other read error counts as
      // closed.
      return !(p.error() == quorle::ErrDeadline);
    }
  }
  conn_->Timeout = saved;
  return false;
}

// conn_ stays set, so a later read or send goes to the closed connection and gets its error from
// there. The listening socket stays open until the destructor.
void ScriptedServer::Close() {
  if (conn_) conn_->Close();
}

// Runs before the members are destroyed, so the client is hung up while its server still exists.
// After a failed setup client is still empty, and log may be too.
ScriptedSession::~ScriptedSession() {
  Hangup(client);
  if (log) log->Detach();
}

Result<std::unique_ptr<ScriptedSession>> StartScriptedSession(ScriptedSessionOptions options) {
  auto s = std::make_unique<ScriptedSession>();
  auto server = ScriptedServer::Listen(options.server);
  if (!server) return Fail(server.error());
  s->server = std::move(*server);
  s->config = quorle::NewConfig();
  s->log = EventLog::AttachTo(*s->config);
  if (options.configure) options.configure(*s->config);

  // Started before Accept, which waits for the very connection this makes. Changes to the config
  // belong above this line, so that the dial sees them.
  AsyncDial dial(s->server->Address(), options.username, DialOptions::With(s->config));
  // For failures while the dial may still be running: the server's side is closed first, so that a
  // dial waiting on it can end, and then the dial is waited for.
  auto fail = [&](const Error& e) -> Result<std::unique_ptr<ScriptedSession>> {
    s->server->Close();
    (void)dial.Wait(std::chrono::seconds(15));  // moot: the setup already failed with e
    return Fail(e);
  };
  if (auto r = s->server->Accept(); !r) return fail(r.error());
  if (auto r = s->server->Handshake(); !r) return fail(r.error());
  if (options.beforeSync) {
    if (auto r = options.beforeSync(*s->server); !r) return fail(r.error());
  }
  // Sent in order of dependence: the channel, then the user placed in channel 0, then ServerSync,
  // whose session 1 is that user's. ServerSync goes last because the dial is expected to return
  // after it.
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  MumbleProto::UserState self;
  self.set_session(1);
  self.set_name(options.username);
  self.set_channel_id(0);
  MumbleProto::ServerSync sync;
  sync.set_session(1);
  sync.set_max_bandwidth(72000);
  sync.set_welcome_text("scripted welcome");
  for (const google::protobuf::MessageLite* m :
       std::initializer_list<const google::protobuf::MessageLite*>{&root, &self, &sync}) {
    if (auto r = s->server->Send(*m); !r) return fail(r.error());
  }
  auto out = dial.Wait(std::chrono::seconds(10));
  if (!out) return fail(Error(std::string("scripted session: the dial did not return after ServerSync")));
  // The dial has already returned here, so there is nothing to wait for and fail is not used.
  if (!*out) return Fail(out->error());
  s->client = **out;
  return s;
}

}  // namespace quorletest

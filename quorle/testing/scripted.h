#pragma once
// A TLS server inside the test process that accepts one client connection
// and that the test drives frame by frame: read the client's next frame,
// write any frame or any bytes (oversized headers, cut frames, unknown
// types), go silent, close. Used for what a real server will not do.

#include <google/protobuf/message_lite.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/conn.h"
#include "quorle/tls.h"
#include "testing/dial.h"
#include "testing/events.h"
#include "testing/testca.h"

namespace quorletest {

struct ScriptedOptions {
  enum class Cert {
    TestCA,      // the test CA's "localhost" certificate: verifies
    SelfSigned,  // a self-signed one: no client that verifies accepts it
  };
  Cert cert = Cert::TestCA;
  // Time allowed for each frame the test reads from the client.
  std::chrono::milliseconds frameTimeout{5000};
  // The receive buffer of each accepted connection (0: the system's): a
  // small one keeps a client that the server no longer reads from counting
  // on the server's side to hold what it sends.
  int receiveBuffer = 0;
};

// With TOLVAN_RECORD_SEEDS set to a directory, every scripted server writes
// the bytes it sent (frames and raw bytes alike, in order) to a file of its
// own there when it goes: the session as the client read it, which is the
// session fuzz target's input format. `bash fuzz/record-scripted.sh` runs
// the scripted tests that way and merges what they sent into the corpus.
class ScriptedServer {
 public:
  // Listens on a free loopback port.
  static quorle::Result<std::unique_ptr<ScriptedServer>> Listen(ScriptedOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  // The PEM file of the certificate the server presents.
  const std::string& CertFile() const { return certFile_; }
  // "localhost:PORT".
  std::string Address() const;

  // Accepts the connection and completes the server side of the handshake.
  quorle::Status Accept(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The host name the client sent as SNI; empty if it sent none.
  const std::string& ClientServerName() const { return sni_; }

  // The framed connection to the client (valid after Accept).
  quorle::Conn& Conn() { return *conn_; }

  struct Frame {
    uint16_t type = 0;
    std::string payload;
  };
  // The client's next frame.
  quorle::Result<Frame> ReadFrame();
  // The client's next frame of this type; frames of other types (pings, for
  // one) are skipped.
  quorle::Result<Frame> ReadFrameOfType(uint16_t type);
  template <class M>
  quorle::Result<M> Read() {
    M m;
    auto type = quorle::MessageTypeOf(m);
    if (!type) return quorle::Fail(quorle::ErrUnknownMessageType);
    auto f = ReadFrameOfType(*type);
    if (!f) return quorle::Fail(f.error());
    if (!m.ParsePartialFromString(f->payload)) return quorle::Fail(quorle::ErrDecode);
    return m;
  }
  // Reads the client's Version and Authenticate; returns the latter.
  quorle::Result<MumbleProto::Authenticate> Handshake();

  // A schema message as one frame of its type (required fields may be
  // missing: the frame carries whatever is set).
  quorle::Status Send(const google::protobuf::MessageLite& m);
  quorle::Status SendAs(uint16_t type, const google::protobuf::MessageLite& m);
  quorle::Status SendFrame(uint16_t type, std::span<const uint8_t> payload);
  quorle::Status SendFrame(uint16_t type, const std::string& payload);
  // A bare header announcing length payload bytes.
  quorle::Status SendHeader(uint16_t type, uint32_t length);
  // Bytes as they are, outside any framing.
  quorle::Status SendRaw(std::span<const uint8_t> bytes);

  // Waits until the client closes its side: true if it did within limit.
  bool WaitClientClosed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Closes the connection (the client's read then fails).
  void Close();

 private:
  ScriptedServer() = default;
  int listenFd_ = -1;
  int port_ = 0;
  std::string certFile_, keyFile_;
  std::optional<TempDir> selfSignedDir_;
  std::chrono::milliseconds frameTimeout_{5000};
  std::string sni_;
  std::unique_ptr<quorle::Conn> conn_;
  void record(std::span<const uint8_t> bytes);
  // What was sent, kept only while recording.
  bool recording_ = false;
  std::string sent_;
};

// A client synchronised with a scripted server: the server has sent the
// root channel (0, "Root"), the client's own user (session 1, in the root,
// named as the client) and ServerSync for session 1.
struct ScriptedSession {
  std::unique_ptr<ScriptedServer> server;
  std::shared_ptr<quorle::Config> config;
  std::shared_ptr<EventLog> log;
  std::shared_ptr<quorle::Client> client;
  ~ScriptedSession();
};

struct ScriptedSessionOptions {
  std::string username = "scripted";
  // Runs after the handshake and before the root, the user and ServerSync
  // are sent: the place for more of the initial state.
  std::function<quorle::Status(ScriptedServer&)> beforeSync;
  // Attached to the settings before dialling (the log is attached first).
  std::function<void(quorle::Config&)> configure;
  ScriptedOptions server;
};

quorle::Result<std::unique_ptr<ScriptedSession>> StartScriptedSession(ScriptedSessionOptions options = {});

}  // namespace quorletest

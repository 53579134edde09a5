#pragma once
// The session: the current Client, its audio Stream and the reconnection
// task. Owned by the application record and used from the loop's thread; the
// reconnection task only dials and posts what it got to the loop.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "quorle/client.h"
#include "quorle/listeners.h"
#include "tolvan/tolvan.h"

namespace tolvan {

class Tolvan;

// Stands in for the record in the library's listener list. The list keeps
// its listeners alive, and the record must never be kept alive (or
// destroyed) by a read task; the gate lets the record leave the list and
// wait until no read task is inside one of its operations.
class ListenerGate : public quorle::EventListener {
 public:
  explicit ListenerGate(Tolvan& app) : app_(&app) {}
  // After this returns no operation of the record runs, and none will.
  void Close();

  void OnConnect(const quorle::ConnectEvent& e) override;
  void OnDisconnect(const quorle::DisconnectEvent& e) override;
  void OnTextMessage(const quorle::TextMessageEvent& e) override;
  void OnUserChange(const quorle::UserChangeEvent& e) override;
  void OnChannelChange(const quorle::ChannelChangeEvent& e) override;
  void OnPermissionDenied(const quorle::PermissionDeniedEvent& e) override;
  void OnUserList(const quorle::UserListEvent& e) override;
  void OnACL(const quorle::ACLEvent& e) override;
  void OnBanList(const quorle::BanListEvent& e) override;
  void OnContextActionChange(const quorle::ContextActionChangeEvent& e) override;
  void OnServerConfig(const quorle::ServerConfigEvent& e) override;

 private:
  template <class F>
  void call(F&& f);
  std::shared_mutex mu_;
  Tolvan* app_;
};

class Session {
 public:
  explicit Session(Tolvan& app);
  ~Session();  // Shutdown()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Attaches the bitrate listener, then the record (through its gate). Once.
  void attach();
  // Dials (reconnect: on failure log the error; otherwise exitWithError),
  // then creates and attaches the connection's audio stream. Returns whether
  // a connection with its stream is up. Loop only: the reconnection task
  // dials on its own and posts the outcome (see reconnectLoop).
  bool connect(bool reconnect);
  // Starts the reconnection task (at once, then every ReconnectInterval)
  // unless one runs. Loop only.
  void startReconnect();
  // The connection ended (loop): stop capture, detach and destroy the
  // stream, so the next connection's devices are the only ones open.
  void dropStream();
  // Makes client the current one (loop); a different previous client is
  // closed first.
  void adopt(quorle::ClientPtr client);
  // Stops the reconnection task, disconnects and closes the client, destroys
  // the stream, and takes the record out of the listener list. Loop only (or
  // after the loop has ended); bounded in time by the dial limits.
  void Shutdown();

 private:
  // A dial with the record's limits; any thread.
  static quorle::Result<quorle::ClientPtr> dial(const std::shared_ptr<quorle::Config>& config,
                                                const quorle::TLSConfig& tls, const DialLimits& limits);
  // The dial succeeded (loop): the client becomes current and gets its stream.
  bool connected(quorle::ClientPtr client);
  // The reconnection task: dials at once, then after every interval, until
  // a dial succeeds or a stop is requested; each outcome is posted to the
  // loop (a failure as one output line).
  void reconnectLoop(std::stop_token stop, std::shared_ptr<quorle::Config> config, quorle::TLSConfig tls,
                     DialLimits limits, std::atomic<bool>& done);

  Tolvan& app_;
  std::shared_ptr<ListenerGate> gate_;
  std::shared_ptr<quorle::Detacher> bitrateLink_;
  std::shared_ptr<quorle::Detacher> appLink_;
  bool shutDown_ = false;
  // The reconnection task's pause, which a stop request ends at once.
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;
  std::shared_ptr<std::atomic<bool>> reconnectDone_;
  std::jthread reconnect_;
};

// Makes a text from outside (a server's rejection reason, say) safe to write
// to a terminal: control characters, C1 controls and bytes that are not
// UTF-8 are shown as \xNN.
std::string SafeText(std::string_view text);

}  // namespace tolvan

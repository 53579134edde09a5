#pragma once
// The session: the current Client, its audio Stream and the reconnection
// task. Owned by the application record and used from the loop's thread; the
// reconnection task only dials and posts what it got to the loop.

#include <memory>
#include <string>
#include <thread>

#include "quorle/client.h"

namespace tolvan {

class Tolvan;

class Session {
 public:
  explicit Session(Tolvan& app);
  ~Session();  // Shutdown()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Dials (reconnect: on failure log the error; otherwise exitWithError),
  // then creates and attaches the connection's audio stream. Returns whether
  // a connection with its stream is up. Runs on the loop (first dial) or on
  // the reconnection task.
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
  // the stream. Loop only; bounded in time.
  void Shutdown();

 private:
  void reconnectLoop(std::stop_token stop);

  Tolvan& app_;
  std::jthread reconnect_;
};

}  // namespace tolvan

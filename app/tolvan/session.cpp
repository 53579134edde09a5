// Session handling: start, connect, reconnection.
#include "tolvan/session.h"

#include "quorleopenal/stream.h"
#include "tolvan/tolvan.h"

namespace tolvan {

Session::Session(Tolvan& app) : app_(app) {}
Session::~Session() { Shutdown(); }
bool Session::connect(bool) { return false; }
void Session::startReconnect() {}
void Session::dropStream() {}
void Session::adopt(quorle::ClientPtr) {}
void Session::Shutdown() {}
void Session::reconnectLoop(std::stop_token) {}

void Tolvan::start() {}

}  // namespace tolvan

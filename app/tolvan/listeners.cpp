// The library's events, on the read task: what must happen there, and the
// rest posted to the loop.
#include "tolvan/tolvan.h"

namespace tolvan {

void Tolvan::OnConnect(const quorle::ConnectEvent&) {}
void Tolvan::OnDisconnect(const quorle::DisconnectEvent&) {}
void Tolvan::OnTextMessage(const quorle::TextMessageEvent&) {}
void Tolvan::OnUserChange(const quorle::UserChangeEvent&) {}
void Tolvan::OnChannelChange(const quorle::ChannelChangeEvent&) {}
void Tolvan::OnPermissionDenied(const quorle::PermissionDeniedEvent&) {}

}  // namespace tolvan

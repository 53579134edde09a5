#pragma once
// For the service tests over real TLS sessions (the real server and the
// scripted one): helpers that wait, bounded, for what the server will send
// to the mirror (the events are recorded by quorletest::EventLog).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "quorle/acl.h"
#include "quorle/bans.h"
#include "quorle/client.h"
#include "quorle/contextaction.h"
#include "quorle/listeners.h"
#include "quorle/userlist.h"
#include "quorle/userstats.h"
#include "testing/events.h"

namespace quorle::svclive {

using namespace std::chrono_literals;

using quorletest::EventLog;

// Waits until log holds, from its entry from on, a change of user (of
// channel) that has every bit of type.
inline bool waitUserChange(const EventLog& log, const UserPtr& user, UserChangeType type, size_t from = 0) {
  return log.WaitFor([&](const EventLog& l) {
    for (size_t i = from; i < l.users().size(); ++i) {
      if (l.users()[i].event.User == user && l.users()[i].event.Type.Has(type)) return true;
    }
    return false;
  });
}
inline bool waitChannelChange(const EventLog& log, const ChannelPtr& channel, ChannelChangeType type,
                              size_t from = 0) {
  return log.WaitFor([&](const EventLog& l) {
    for (size_t i = from; i < l.channels().size(); ++i) {
      if (l.channels()[i].event.Channel == channel && l.channels()[i].event.Type.Has(type)) return true;
    }
    return false;
  });
}

// Polls the client's mirror (inside Do) until f returns a non-null value.
template <class T>
std::shared_ptr<T> waitMirror(Client& c, const std::function<std::shared_ptr<T>()>& f,
                              std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::shared_ptr<T> v;
    c.Do([&] { v = f(); });
    if (v || std::chrono::steady_clock::now() >= end) return v;
    std::this_thread::sleep_for(10ms);
  }
}

inline UserPtr waitUser(Client& c, const std::string& name) {
  return waitMirror<User>(c, [&] { return c.Users.Find(name); });
}

inline ChannelPtr waitChannel(Client& c, const std::vector<std::string>& path) {
  return waitMirror<Channel>(c, [&] { return c.Channels.Find(path); });
}

inline UserPtr self(Client& c) {
  UserPtr u;
  c.Do([&] { u = c.Self; });
  return u;
}

}  // namespace quorle::svclive

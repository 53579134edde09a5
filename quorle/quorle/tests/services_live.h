#pragma once
// For the service tests over real TLS sessions (the real server and the
// scripted one): a listener that records every kind of event under a lock,
// and helpers that wait, bounded, for what the server will send.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quorle/acl.h"
#include "quorle/bans.h"
#include "quorle/client.h"
#include "quorle/contextaction.h"
#include "quorle/listeners.h"
#include "quorle/userlist.h"
#include "quorle/userstats.h"

namespace quorle::svclive {

using namespace std::chrono_literals;

// Events arrive on the read task and are read by the test thread. The
// copies drop their Client reference so that the log keeps no session alive.
class SvcLog : public EventListener {
 public:
  static std::shared_ptr<SvcLog> AttachTo(Config& config) {
    auto log = std::make_shared<SvcLog>();
    config.Attach(log);
    return log;
  }

  std::vector<TextMessageEvent> texts;
  std::vector<PermissionDeniedEvent> denied;
  std::vector<ChannelChangeEvent> channels;
  std::vector<UserChangeEvent> users;
  std::vector<ServerConfigEvent> configs;
  std::vector<ACLEvent> acls;
  std::vector<BanListEvent> bans;
  std::vector<UserListEvent> userLists;
  std::vector<ContextActionChangeEvent> actions;
  std::vector<ConnectEvent> connects;

  void OnTextMessage(const TextMessageEvent& e) override { add(texts, e); }
  void OnPermissionDenied(const PermissionDeniedEvent& e) override { add(denied, e); }
  void OnChannelChange(const ChannelChangeEvent& e) override { add(channels, e); }
  void OnUserChange(const UserChangeEvent& e) override { add(users, e); }
  void OnServerConfig(const ServerConfigEvent& e) override { add(configs, e); }
  void OnACL(const ACLEvent& e) override { add(acls, e); }
  void OnBanList(const BanListEvent& e) override { add(bans, e); }
  void OnUserList(const UserListEvent& e) override { add(userLists, e); }
  void OnContextActionChange(const ContextActionChangeEvent& e) override { add(actions, e); }
  void OnConnect(const ConnectEvent& e) override { add(connects, e); }

  // Waits until pred (run under the log's lock) holds; false on time-out.
  bool WaitFor(const std::function<bool(SvcLog&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(*this); });
  }
  // Runs f under the log's lock.
  template <class F>
  auto With(F&& f) {
    std::lock_guard lk(mu_);
    return f(*this);
  }

 private:
  template <class E>
  void add(std::vector<E>& list, const E& e) {
    E copy = e;
    copy.Client.reset();
    {
      std::lock_guard lk(mu_);
      list.push_back(std::move(copy));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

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

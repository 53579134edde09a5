#pragma once
// A listener that records every event of the session for a test, and lets
// the test wait (bounded) until something it expects has arrived. Events
// come on the client's read task; the test reads them on its own thread, so
// everything is kept under one mutex.
//
// The recorded copies drop their Client reference (it is kept as a plain
// pointer for identity), so the log never keeps a session alive.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "quorle/client.h"
#include "quorle/listeners.h"

namespace quorletest {

class EventLog : public quorle::EventListener {
 public:
  template <class E>
  struct Entry {
    E event;
    const quorle::Client* client;
  };

  // Makes a log and attaches it to config.
  static std::shared_ptr<EventLog> AttachTo(quorle::Config& config) {
    auto log = std::make_shared<EventLog>();
    // Held weakly: the list item holds the log, and the log must not hold it back.
    log->detacher_ = config.Attach(log);
    return log;
  }

  void OnConnect(const quorle::ConnectEvent& e) override {
    if (onConnect) onConnect(e);
    add(connects_, e);
  }
  void OnDisconnect(const quorle::DisconnectEvent& e) override { add(disconnects_, e); }
  void OnUserChange(const quorle::UserChangeEvent& e) override { add(users_, e); }
  void OnChannelChange(const quorle::ChannelChangeEvent& e) override { add(channels_, e); }
  void OnTextMessage(const quorle::TextMessageEvent& e) override { add(texts_, e); }
  void OnPermissionDenied(const quorle::PermissionDeniedEvent& e) override { add(denied_, e); }
  void OnServerConfig(const quorle::ServerConfigEvent& e) override { add(configs_, e); }
  void OnACL(const quorle::ACLEvent& e) override { add(acls_, e); }
  void OnBanList(const quorle::BanListEvent& e) override { add(bans_, e); }
  void OnUserList(const quorle::UserListEvent& e) override { add(userLists_, e); }
  void OnContextActionChange(const quorle::ContextActionChangeEvent& e) override { add(actions_, e); }

  // Runs on the read task inside OnConnect, before the dialer is released
  // (set it before dialling).
  std::function<void(const quorle::ConnectEvent&)> onConnect;

  // Copies, taken under the lock.
  std::vector<Entry<quorle::ConnectEvent>> Connects() const { return get(connects_); }
  std::vector<Entry<quorle::DisconnectEvent>> Disconnects() const { return get(disconnects_); }
  std::vector<Entry<quorle::UserChangeEvent>> Users() const { return get(users_); }
  std::vector<Entry<quorle::ChannelChangeEvent>> Channels() const { return get(channels_); }
  std::vector<Entry<quorle::TextMessageEvent>> Texts() const { return get(texts_); }

  // Waits until pred (called under the lock with this log) holds, or the
  // time runs out; returns pred's last value.
  bool WaitFor(const std::function<bool(const EventLog&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(*this); });
  }
  // Runs f under the lock with this log and returns what it returns: for
  // reading several lists at one moment, or a record out of one.
  template <class F>
  auto With(F&& f) const {
    std::lock_guard lk(mu_);
    return f(*this);
  }

  // For predicates and With (the lock is held), and for tests whose events
  // come on their own thread (the handlers run through dispatch).
  const std::vector<Entry<quorle::ConnectEvent>>& connects() const { return connects_; }
  const std::vector<Entry<quorle::DisconnectEvent>>& disconnects() const { return disconnects_; }
  const std::vector<Entry<quorle::UserChangeEvent>>& users() const { return users_; }
  const std::vector<Entry<quorle::ChannelChangeEvent>>& channels() const { return channels_; }
  const std::vector<Entry<quorle::TextMessageEvent>>& texts() const { return texts_; }
  const std::vector<Entry<quorle::PermissionDeniedEvent>>& denied() const { return denied_; }
  const std::vector<Entry<quorle::ServerConfigEvent>>& configs() const { return configs_; }
  const std::vector<Entry<quorle::ACLEvent>>& acls() const { return acls_; }
  const std::vector<Entry<quorle::BanListEvent>>& bans() const { return bans_; }
  const std::vector<Entry<quorle::UserListEvent>>& userLists() const { return userLists_; }
  const std::vector<Entry<quorle::ContextActionChangeEvent>>& actions() const { return actions_; }

  // How many events of every kind were recorded.
  size_t Count() const {
    std::lock_guard lk(mu_);
    return connects_.size() + disconnects_.size() + users_.size() + channels_.size() + texts_.size() +
           denied_.size() + configs_.size() + acls_.size() + bans_.size() + userLists_.size() +
           actions_.size();
  }
  // Forgets every event recorded so far.
  void Clear() {
    std::lock_guard lk(mu_);
    connects_.clear();
    disconnects_.clear();
    users_.clear();
    channels_.clear();
    texts_.clear();
    denied_.clear();
    configs_.clear();
    acls_.clear();
    bans_.clear();
    userLists_.clear();
    actions_.clear();
  }

  void Detach() {
    if (auto d = detacher_.lock()) d->Detach();
  }

 private:
  template <class E>
  void add(std::vector<Entry<E>>& list, const E& e) {
    Entry<E> entry{e, e.Client.get()};
    entry.event.Client.reset();
    {
      std::lock_guard lk(mu_);
      list.push_back(std::move(entry));
    }
    cv_.notify_all();
  }
  template <class E>
  std::vector<Entry<E>> get(const std::vector<Entry<E>>& list) const {
    std::lock_guard lk(mu_);
    return list;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Entry<quorle::ConnectEvent>> connects_;
  std::vector<Entry<quorle::DisconnectEvent>> disconnects_;
  std::vector<Entry<quorle::UserChangeEvent>> users_;
  std::vector<Entry<quorle::ChannelChangeEvent>> channels_;
  std::vector<Entry<quorle::TextMessageEvent>> texts_;
  std::vector<Entry<quorle::PermissionDeniedEvent>> denied_;
  std::vector<Entry<quorle::ServerConfigEvent>> configs_;
  std::vector<Entry<quorle::ACLEvent>> acls_;
  std::vector<Entry<quorle::BanListEvent>> bans_;
  std::vector<Entry<quorle::UserListEvent>> userLists_;
  std::vector<Entry<quorle::ContextActionChangeEvent>> actions_;
  std::weak_ptr<quorle::Detacher> detacher_;
};

}  // namespace quorletest

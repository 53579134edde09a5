#pragma once
// Two field types of the mirror's records (users and channels), made small
// because a big server has a hundred thousand of them.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quorle/fwd.h"

namespace quorle {

// Text that most records never hold (a user's comment and texture, their
// hashes, a channel's description): one pointer while empty, the string
// only once set. Reads as a const std::string&; assigning empty text frees
// it.
class SparseString {
 public:
  SparseString() = default;
  SparseString(std::string_view s) { assign(s); }
  SparseString(const SparseString& o) { assign(o.str()); }
  SparseString(SparseString&&) noexcept = default;
  SparseString& operator=(const SparseString& o) {
    if (this != &o) assign(o.str());
    return *this;
  }
  SparseString& operator=(SparseString&&) noexcept = default;
  SparseString& operator=(std::string_view s) {
    assign(s);
    return *this;
  }

  const std::string& str() const { return p_ ? *p_ : empty_(); }
  operator const std::string&() const { return str(); }
  bool empty() const { return !p_; }
  size_t size() const { return p_ ? p_->size() : 0; }
  void clear() { p_.reset(); }

  friend bool operator==(const SparseString& a, std::string_view b) { return std::string_view(a.str()) == b; }
  friend bool operator==(const SparseString& a, const SparseString& b) { return a.str() == b.str(); }
  friend std::ostream& operator<<(std::ostream& out, const SparseString& s);

 private:
  static const std::string& empty_();
  void assign(std::string_view s);
  std::unique_ptr<std::string> p_;
};

// A record's session: a weak reference, emptied on removal so that a
// removed record sends nothing, read and replaced from any thread. Its lock
// is one of a table the records share, picked by the record's address: a
// mutex of its own was 40 of a user's 328 bytes, and a lock is only ever
// held to copy or swap one weak reference (never two at once, and no other
// code runs under it).
class ClientLink {
 public:
  ClientLink() = default;
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  std::weak_ptr<Client> load() const {
    std::lock_guard lk(lockOf(this));
    return v_;
  }
  // The old reference is let go outside the lock.
  void store(std::weak_ptr<Client> v) { (void)exchange(std::move(v)); }
  std::weak_ptr<Client> exchange(std::weak_ptr<Client> v) {
    std::lock_guard lk(lockOf(this));
    return std::exchange(v_, std::move(v));
  }

 private:
  static std::mutex& lockOf(const ClientLink* link);
  std::weak_ptr<Client> v_;
};

}  // namespace quorle

#include "quorle/record.h"

#include <array>
#include <cstdint>
#include <ostream>

namespace quorle {

const std::string& SparseString::empty_() {
  static const std::string none;
  return none;
}

void SparseString::assign(std::string_view s) {
  if (s.empty()) {
    p_.reset();
  } else if (p_) {
    p_->assign(s);
  } else {
    p_ = std::make_unique<std::string>(s);
  }
}

std::ostream& operator<<(std::ostream& out, const SparseString& s) { return out << s.str(); }

namespace {
constinit std::array<std::mutex, 64> linkLocks;
}  // namespace

std::mutex& ClientLink::lockOf(const ClientLink* link) {
  // Records lie at least 16 bytes apart; the bits above that spread
  // neighbours over the table.
  return linkLocks[(reinterpret_cast<uintptr_t>(link) >> 4) % linkLocks.size()];
}

}  // namespace quorle

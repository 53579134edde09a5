// A value under a lock of its own, holding shared pointers: readers on other
// threads always get a whole value that was stored, in the order stored,
// and every replaced value is freed; a replaced value's destructor may read
// the holder again.
#include "base/locked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

std::atomic<int> live{0};

struct Pair {
  explicit Pair(int n) : a(n), b(n) { ++live; }
  ~Pair() { --live; }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  int a, b;
};

TEST(Locked, ReadersSeeWholeValuesInOrderWhileOneThreadReplacesThem) {
  constexpr int kStores = 20'000;
  {
    Locked<std::shared_ptr<const Pair>> slot(std::make_shared<const Pair>(0));
    std::atomic<bool> done{false};
    std::vector<int> torn(3, 0), backwards(3, 0), last(3, 0);
    {
      std::vector<std::jthread> readers;
      for (size_t r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
          int seen = 0;
          while (!done.load()) {
            const auto v = slot.load();
            if (v->a != v->b) ++torn[r];
            if (v->a < seen) ++backwards[r];
            seen = v->a;
          }
          last[r] = slot.load()->a;
        });
      }
      for (int i = 1; i <= kStores; ++i) slot.store(std::make_shared<const Pair>(i));
      done = true;
    }
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(torn[r], 0) << "reader " << r;
      EXPECT_EQ(backwards[r], 0) << "reader " << r;
      EXPECT_EQ(last[r], kStores) << "reader " << r;
    }
    EXPECT_EQ(live.load(), 1) << "replaced values were kept";
  }
  EXPECT_EQ(live.load(), 0);
}

// Let go under the lock, this destructor would wait for itself for ever.
struct ReadsTheSlot {
  Locked<std::shared_ptr<ReadsTheSlot>>* slot = nullptr;
  int id = 0;
  int* sawOnDestruction = nullptr;
  ~ReadsTheSlot() {
    if (slot == nullptr) return;
    const auto now = slot->load();
    *sawOnDestruction = now ? now->id : -1;
  }
};

TEST(Locked, AReplacedValueIsFreedAfterTheNewOneIsIn) {
  Locked<std::shared_ptr<ReadsTheSlot>> slot;
  int saw = 0;
  auto first = std::make_shared<ReadsTheSlot>();
  first->slot = &slot;
  first->id = 1;
  first->sawOnDestruction = &saw;
  slot.store(std::move(first));
  auto second = std::make_shared<ReadsTheSlot>();
  second->id = 2;
  slot.store(second);
  EXPECT_EQ(saw, 2);
  EXPECT_EQ(slot.load(), second);
  slot.store(nullptr);
  EXPECT_EQ(slot.load(), nullptr);
}

}  // namespace
}  // namespace base

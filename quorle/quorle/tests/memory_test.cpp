// What one hostile frame (or a flood of small ones) costs the client in
// memory. Each case builds its frames first, then measures across their
// dispatch: the peak of the bytes allocated through operator new (exact, and
// the same under the sanitizers) and the growth of the resident set's high
// water mark (reset through /proc/self/clear_refs). Both are printed; the
// allocation peak must stay under the bound, and so must the resident set
// where no sanitizer adds its own shadow memory and quarantine.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "Mumble.pb.h"
#include "opus/codec.h"
#include "quorle/audio.h"
#include "quorle/internal/client_state.h"
#include "quorle/varint/varint.h"
#include "testutil.h"

namespace {

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void noteAlloc(void* p) {
  if (p == nullptr) return;
  const int64_t now = liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace quorle {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr int64_t kMiB = 1024 * 1024;
// Comfortable for every case once the lists, maps and decoders are bounded;
// each of them took hundreds of MB to gigabytes without the bounds.
constexpr int64_t kBound = 64 * kMiB;
constexpr size_t kFrameBytes = 10 * 1024 * 1024;

int64_t statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::char_traits<char>::length(key));
  }
  return -1;
}

struct Frame {
  uint16_t type;
  std::string payload;
};

// Dispatches the frames and reports what they cost on top of what was there.
struct Cost {
  int64_t allocPeak;
  int64_t rssGrowth;
};

Cost measure(Client& c, const std::vector<Frame>& frames) {
  // What earlier cases freed goes back to the system first, so that it is
  // not counted as already resident.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const int64_t rssBefore = statusKiB("VmRSS:");
  const int64_t liveBefore = liveBytes.load();
  peakBytes.store(liveBefore);
  for (const auto& f : frames) {
    (void)quorle::internal::Access::dispatch(
        c, f.type, std::span(reinterpret_cast<const uint8_t*>(f.payload.data()), f.payload.size()));
  }
  const int64_t hwm = statusKiB("VmHWM:");
  return Cost{peakBytes.load() - liveBefore, (hwm - rssBefore) * 1024};
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void putTag(std::string& out, int field, int wire) {
  putVarint(out, static_cast<uint64_t>(field << 3 | wire));
}
void putBytes(std::string& out, int field, const std::string& b) {
  putTag(out, field, 2);
  putVarint(out, b.size());
  out += b;
}

// Root 0 and the user of session 1; the rest is what each case sends.
struct Session : testutil::Harness {
  Session() {
    EXPECT_TRUE(channel(0, std::nullopt, "Root"));
    EXPECT_TRUE(user(1, 0, "self"));
  }
};

void report(const char* name, const Cost& cost) {
  fmt::print("amplification {:<28} allocation peak {:>8.1f} MB   resident growth {:>8.1f} MB\n", name,
             static_cast<double>(cost.allocPeak) / kMiB, static_cast<double>(cost.rssGrowth) / kMiB);
  std::fflush(stdout);
  EXPECT_LT(cost.allocPeak, kBound) << name;
  if (!kSanitized) {
    EXPECT_LT(cost.rssGrowth, kBound) << name;
  }
}

// One frame just under the limit, made of the smallest entries the list
// accepts, repeated.
TEST(Amplification, OneFrame) {
  struct Case {
    const char* name;
    uint16_t type;
    std::string head;                             // fields before the list
    std::string entry;                            // one list entry, whole (tag included)
    std::function<std::string(size_t)> numbered;  // or one entry per index
  };
  auto group = [] {
    std::string g;
    putBytes(g, 1, "");  // name
    std::string e;
    putBytes(e, 3, g);
    return e;
  }();
  auto ban = [] {
    std::string b;
    putBytes(b, 1, "");  // address
    putTag(b, 2, 0);
    putVarint(b, 0);  // mask
    std::string e;
    putBytes(e, 1, b);
    return e;
  }();
  auto listed = [] {
    std::string u;
    putTag(u, 1, 0);
    putVarint(u, 7);  // user_id
    std::string e;
    putBytes(e, 1, u);
    return e;
  }();
  std::string aclHead;
  putTag(aclHead, 1, 0);
  putVarint(aclHead, 0);  // channel_id
  std::string textHead;
  putBytes(textHead, 5, "hi");  // message
  const Case cases[] = {
      {"ACL empty groups", MsgACL, aclHead, group, nullptr},
      {"BanList", MsgBanList, "", ban, nullptr},
      {"UserList", MsgUserList, "", listed, nullptr},
      {"TextMessage sessions", MsgTextMessage, textHead,
       [] {
         std::string e;
         putTag(e, 2, 0);
         putVarint(e, 1);
         return e;
       }(),
       nullptr},
      {"QueryUsers names", MsgQueryUsers, "", "",
       [](size_t i) {
         std::string e;
         putTag(e, 1, 0);
         putVarint(e, i);
         putBytes(e, 2, "");
         return e;
       }},
  };
  for (const auto& c : cases) {
    Session s;
    if (c.type == MsgQueryUsers) {
      // The names are applied to the list waiting for them.
      std::string acl = aclHead;
      acl += group;
      ASSERT_TRUE(quorle::internal::Access::dispatch(
          *s.client, MsgACL, std::span(reinterpret_cast<const uint8_t*>(acl.data()), acl.size())));
    }
    Frame f{c.type, c.head};
    f.payload.reserve(kFrameBytes);
    for (size_t i = 0;; ++i) {
      const std::string e = c.numbered ? c.numbered(i) : c.entry;
      if (f.payload.size() + e.size() > kFrameBytes) break;
      f.payload += e;
    }
    report(c.name, measure(*s.client, {f}));
  }
}

// An ACL message for the root channel with one group, given encoded.
Frame aclWithGroup(const std::string& group) {
  Frame f{MsgACL, {}};
  putTag(f.payload, 1, 0);
  putVarint(f.payload, 0);
  putBytes(f.payload, 3, group);
  return f;
}

// One ACL whose single group lists a member per user id.
TEST(Amplification, GroupMembers) {
  Session s;
  std::string g;
  putBytes(g, 1, "g");
  for (uint32_t id = 0; g.size() < kFrameBytes - 16; ++id) {
    putTag(g, 5, 0);
    putVarint(g, id);
  }
  report("ACL group members", measure(*s.client, {aclWithGroup(g)}));
}

// The same members as one packed field.
TEST(Amplification, PackedMembers) {
  Session s;
  std::string packed;
  for (uint32_t id = 0; packed.size() < kFrameBytes - 64; ++id) putVarint(packed, id & 0x7F);
  std::string g;
  putBytes(g, 1, "g");
  putBytes(g, 5, packed);
  report("ACL packed members", measure(*s.client, {aclWithGroup(g)}));
}

// Many small frames, each adding one more record to a mirrored map.
TEST(Amplification, Floods) {
  struct Case {
    const char* name;
    size_t count;
    std::function<Frame(size_t)> make;
  };
  const Case cases[] = {
      {"1M context actions", 1'000'000,
       [](size_t i) {
         MumbleProto::ContextActionModify m;
         m.set_action(fmt::format("action-{}", i));
         m.set_text("x");
         m.set_operation(MumbleProto::ContextActionModify::Add);
         return Frame{MsgContextActionModify, m.SerializeAsString()};
       }},
      {"150k users", 150'000,
       [](size_t i) {
         MumbleProto::UserState m;
         m.set_session(static_cast<uint32_t>(i + 2));
         return Frame{MsgUserState, m.SerializeAsString()};
       }},
      {"150k channels", 150'000,
       [](size_t i) {
         MumbleProto::ChannelState m;
         m.set_channel_id(static_cast<uint32_t>(i + 1));
         m.set_parent(0);
         return Frame{MsgChannelState, m.SerializeAsString()};
       }},
  };
  for (const auto& c : cases) {
    Session s;
    std::vector<Frame> frames;
    frames.reserve(c.count);
    for (size_t i = 0; i < c.count; ++i) frames.push_back(c.make(i));
    const auto t0 = std::chrono::steady_clock::now();
    const Cost cost = measure(*s.client, frames);
    fmt::print(
        "{} ms\n",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    report(c.name, cost);
  }
}

// One voice packet from each of many users: the decoders they get.
TEST(Amplification, Speakers) {
  opus::Register();
  Session s;
  MumbleProto::CodecVersion cv;
  cv.set_alpha(0);
  cv.set_beta(0);
  cv.set_prefer_alpha(false);
  cv.set_opus(true);
  ASSERT_TRUE(s.feed(MsgCodecVersion, cv));
  constexpr uint32_t kSpeakers = 20'000;
  for (uint32_t i = 0; i < kSpeakers; ++i) ASSERT_TRUE(s.user(100 + i, 0, ""));
  opus::Encoder enc;
  auto opusFrame = enc.Encode(AudioBuffer(480, 0), 480, 40);
  ASSERT_TRUE(opusFrame);
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < kSpeakers; ++i) {
    std::string p(1, static_cast<char>(audioCodecIDOpus << 5));
    for (int64_t v : {int64_t{100 + i}, int64_t{0}, static_cast<int64_t>(opusFrame->size())}) {
      uint8_t b[10];
      const size_t n = varint::Encode(b, v);
      p.append(reinterpret_cast<const char*>(b), n);
    }
    p.append(opusFrame->begin(), opusFrame->end());
    frames.push_back(Frame{MsgUDPTunnel, std::move(p)});
  }
  report("20k speakers, one packet", measure(*s.client, frames));
}

}  // namespace
}  // namespace quorle

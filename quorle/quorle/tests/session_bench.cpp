// Session benchmark (prints figures; not a test):
//  1. dispatch throughput of ChannelState, UserState and Ping frames through
//     Conn::ReadPacket and the handlers, from an in-memory stream, one core;
//  2. allocations per frame in ReadPacket once its buffer is warm (counted by
//     the replaced global operator new below);
//  3. the initial synchronisation of 1,000 channels and 2,000 users from the
//     scripted server over loopback TLS: wall time from the first state frame
//     to the return of OnConnect, the read task's CPU time, and peak RSS.

#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "Mumble.pb.h"
#include "quorle/client.h"
#include "quorle/internal/client_state.h"
#include "quorleutil/listener.h"
#include "testing/memstream.h"
#include "testing/scripted.h"

// ---- allocation counting ----
namespace {
// On only around the measured loops, so building the input and printing stay out of the count.
// Atomic because operator new serves every thread of the process.
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
}  // namespace

// Replaces the global operator new for the whole program. A request for 0 bytes becomes 1, because
// malloc(0) may return null, which would be taken for a lack of memory here.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array is counted exactly once.
void* operator new[](std::size_t n) { return operator new(n); }
// Memory from the operators above comes from malloc, so each matching delete has to give it back
// with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes the frame header in big-endian order, two bytes of type and four of length, then the
// payload. A payload of 300 bytes has the length bytes 00 00 01 2C.
void appendFrame(std::vector<uint8_t>& out, uint16_t type, const google::protobuf::MessageLite& m) {
  const std::string p = m.SerializeAsString();
  const uint32_t n = static_cast<uint32_t>(p.size());
  const uint8_t h[6] = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                        static_cast<uint8_t>(n >> 24),   static_cast<uint8_t>(n >> 16),
                        static_cast<uint8_t>(n >> 8),    static_cast<uint8_t>(n)};
  out.insert(out.end(), h, h + 6);
  out.insert(out.end(), p.begin(), p.end());
}

// The initial state of a server with channels channels (a tree three deep)
// and users users spread over them, then ServerSync for the first user.
std::vector<uint8_t> initialState(uint32_t channels, uint32_t users, bool withSync) {
  std::vector<uint8_t> out;
  MumbleProto::ChannelState root;
  root.set_channel_id(0);
  root.set_name("Root");
  appendFrame(out, quorle::MsgChannelState, root);
  for (uint32_t id = 1; id <= channels; ++id) {
    MumbleProto::ChannelState c;
    c.set_channel_id(id);
    // Channels 1 to 10 hang under the root, 11 to 100 under one of 1 to 10, and the rest under one
    // of 11 to 100. So 57 goes under 1 + 7 = 8, and 250 under 11 + 70 = 81. A parent's id is
    // smaller than its child's, so the parent has already been sent.
    c.set_parent(id <= 10 ? 0 : (id <= 100 ? 1 + id % 10 : 11 + id % 90));
    c.set_name(fmt::format("Channel {}", id));
    c.set_position(static_cast<int32_t>(id % 7));
    if (id % 5 == 0) c.set_description(fmt::format("<p>About channel {}</p>", id));
    appendFrame(out, quorle::MsgChannelState, c);
  }
  for (uint32_t s = 1; s <= users; ++s) {
    MumbleProto::UserState u;
    u.set_session(s);
    u.set_name(fmt::format("user{}", s));
    // The range includes 0, the root. With 1000 channels, user 1001 lands in the root and user
    // 1500 in channel 499.
    u.set_channel_id(s % (channels + 1));
    if (s % 3 == 0) u.set_user_id(s);
    if (s % 4 == 0) u.set_self_mute(true);
    u.set_hash(fmt::format("{:040x}", s));
    appendFrame(out, quorle::MsgUserState, u);
  }
  // Comes last, so that user 1, whom it names as the client's own session, is already known.
  if (withSync) {
    MumbleProto::ServerSync sync;
    sync.set_session(1);
    sync.set_max_bandwidth(72000);
    sync.set_welcome_text("welcome");
    appendFrame(out, quorle::MsgServerSync, sync);
  }
  return out;
}

// Updates as a busy server sends them: renames, moves, mutes, and pings.
std::vector<uint8_t> updates(uint32_t channels, uint32_t users, size_t count, size_t* states) {
  std::vector<uint8_t> out;
  // Taken once, so all pings carry the same timestamp and the loop does not read the clock.
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  *states = 0;
  // Each group of five frames has two user states, two channel states and one ping. states counts
  // all but the pings: 400,000 of 500,000 frames.
  for (size_t i = 0; i < count; ++i) {
    switch (i % 5) {
      case 0:
      case 1: {
        MumbleProto::UserState u;
        // The multiplier scatters the sessions instead of walking through them in order, and the 1
        // keeps them within 1 to users. With 2000 users, i = 5 gives 39595 % 2000 + 1 = 1596.
        u.set_session(1 + static_cast<uint32_t>(i * 7919 % users));
        u.set_self_mute(i % 2 == 0);
        // True for one frame in ten, which is one in four of the user states. The others change
        // only the mute flag.
        if (i % 10 == 1) u.set_channel_id(static_cast<uint32_t>(i % (channels + 1)));
        appendFrame(out, quorle::MsgUserState, u);
        ++*states;
        break;
      }
      case 2:
      case 3: {
        MumbleProto::ChannelState c;
        // Never gives 0, so the root is not renamed. The product goes beyond 32 bits for large i
        // (500,000 times 104,729 is about 5.2e10), so it is taken in size_t before the cast.
        c.set_channel_id(1 + static_cast<uint32_t>(i * 104729 % channels));
        c.set_name(fmt::format("Renamed {}", i % 97));
        appendFrame(out, quorle::MsgChannelState, c);
        ++*states;
        break;
      }
      default: {
        MumbleProto::Ping p;
        p.set_timestamp(now);
        p.set_tcp_packets(static_cast<uint32_t>(i));
        appendFrame(out, quorle::MsgPing, p);
      }
    }
  }
  return out;
}

// The client reads from the given bytes alone, so its stream runs out after the last frame, and
// that is what ends drain(). Each measurement therefore needs a client of its own.
std::shared_ptr<quorle::Client> clientOver(std::vector<uint8_t> bytes) {
  auto config = quorle::NewConfig();
  // One listener, as an application has; it does nothing.
  config->Attach(std::make_shared<quorleutil::Listener>());
  auto c = quorle::internal::Access::newClient(config, quorle::BytesStream(std::move(bytes)));
  quorle::internal::state(*c).connect.Close();
  return c;
}

// Reads and dispatches every frame; the number of frames.
size_t drain(quorle::Client& c) {
  // A frame counts as soon as it has been read. The handler's result is dropped, so a refused
  // frame does not stop the loop.
  size_t n = 0;
  for (;;) {
    auto p = c.Conn->ReadPacket();
    if (!p) return n;
    (void)quorle::internal::Access::dispatch(c, p->type, p->data);
    ++n;
  }
}

// Measures the calling thread only, so it has to be called on the thread of interest. benchSync
// does that from inside the Connect handler.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// VmHWM is the highest resident size the process has reached so far, and it does not fall when
// memory is freed. The 6 skips the label, and strtol passes over the blanks and stops at the unit.
// Returns -1 if the line is not found.
long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void benchDispatch() {
  constexpr uint32_t kChannels = 1000, kUsers = 2000;
  constexpr size_t kUpdates = 500000;
  size_t states = 0;
  const auto upd = updates(kChannels, kUsers, kUpdates, &states);
  auto init = initialState(kChannels, kUsers, false);

  // Creation: the mirror built from nothing, without events (before sync).
  {
    std::vector<double> rates;
    for (int run = 0; run < 5; ++run) {
      auto c = clientOver(init);
      // The clock starts once the client exists, so copying the input is not part of the time.
      const auto t0 = Clock::now();
      const size_t n = drain(*c);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      rates.push_back(static_cast<double>(n) / s);
    }
    // Index 2 is the median of five sorted rates, so it has to change along with the number of
    // runs.
    std::sort(rates.begin(), rates.end());
    std::printf(
        "dispatch, initial state (%u channels + %u users, no events): median %.0f msg/s (best %.0f)\n",
        kChannels, kUsers, rates[2], rates.back());
  }
  // Updates on a synchronised client, with events.
  {
    std::vector<double> rates, stateRates;
    for (int run = 0; run < 5; ++run) {
      std::vector<uint8_t> all = init;
      const size_t initFrames = kChannels + kUsers + 1;
      all.insert(all.end(), upd.begin(), upd.end());
      auto c = clientOver(std::move(all));
      // Builds the mirror outside the timed part. p is used unchecked, so initFrames must not
      // exceed the frames in init; the extra 1 is the root.
      for (size_t i = 0; i < initFrames; ++i) {
        auto p = c->Conn->ReadPacket();
        (void)quorle::internal::Access::dispatch(*c, p->type, p->data);
      }
      // Set only now, so that building the mirror raises no events and the updates do.
      quorle::internal::state(*c).state_.store(quorle::StateSynced);
      const auto t0 = Clock::now();
      const size_t n = drain(*c);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      rates.push_back(static_cast<double>(n) / s);
      // Same time, but without the pings in the count, so this rate is four fifths of the frame
      // rate. Both lists therefore sort into the same order of runs.
      stateRates.push_back(static_cast<double>(states) / s);
    }
    std::sort(rates.begin(), rates.end());
    std::sort(stateRates.begin(), stateRates.end());
    std::printf(
        "dispatch, updates (%zu frames: 40%% UserState, 40%% ChannelState, 20%% Ping; events on): median "
        "%.0f "
        "frames/s, %.0f state msg/s (best %.0f frames/s)\n",
        upd.size() == 0 ? 0 : kUpdates, rates[2], stateRates[2], rates.back());
  }
}

void benchAllocations() {
  size_t states = 0;
  auto bytes = updates(1000, 2000, 100000, &states);
  auto c = clientOver(bytes);
  // Warm the buffer with the first frames.
  for (int i = 0; i < 1000; ++i) (void)c->Conn->ReadPacket();
  // The warm-up must be over before the counter is cleared and switched on. Of the 100,000 frames,
  // 99,000 are left to measure.
  allocations = 0;
  counting = true;
  size_t frames = 0;
  while (c->Conn->ReadPacket()) ++frames;
  // Switched off before printf, whose own allocations would otherwise be counted too.
  counting = false;
  std::printf("ReadPacket once warm: %llu allocations in %zu frames (%.4f per frame)\n",
              static_cast<unsigned long long>(allocations.load()), frames,
              static_cast<double>(allocations.load()) / static_cast<double>(frames));

  // For comparison: the whole of ReadPacket plus the handler.
  auto d = clientOver(initialState(1000, 2000, false));
  (void)drain(*d);
  auto upd = updates(1000, 2000, 100000, &states);
  auto e = clientOver([&] {
    auto all = initialState(1000, 2000, false);
    all.insert(all.end(), upd.begin(), upd.end());
    return all;
  }());
  // 3001 frames are the root, 1000 channels and 2000 users. They have to match the arguments
  // above, or the count would include creation or miss some updates.
  for (int i = 0; i < 3001; ++i) {
    auto p = e->Conn->ReadPacket();
    (void)quorle::internal::Access::dispatch(*e, p->type, p->data);
  }
  quorle::internal::state(*e).state_.store(quorle::StateSynced);
  allocations = 0;
  counting = true;
  frames = drain(*e);
  counting = false;
  std::printf("ReadPacket + handler + events (updates): %.2f allocations per frame\n",
              static_cast<double>(allocations.load()) / static_cast<double>(frames));
}

void benchSync() {
  constexpr uint32_t kChannels = 1000, kUsers = 2000;
  // Serialised once and sent unchanged in each run, so encoding is not part of the wall time.
  const auto state = initialState(kChannels, kUsers, true);
  std::vector<double> walls, cpus;
  const long rssBefore = rssKiB();
  for (int run = 0; run < 7; ++run) {
    auto server = quorletest::ScriptedServer::Listen();
    if (!server) {
      std::printf("sync: %s\n", server.error().Message().c_str());
      return;
    }
    auto config = quorle::NewConfig();
    // Written in the Connect handler and read here after the wait, hence atomic. The handler
    // refers to these locals, so they have to outlive the session of this run.
    std::atomic<int64_t> doneAt{0};
    std::atomic<double> cpuAtConnect{0};
    std::atomic<size_t> seenChannels{0}, seenUsers{0};
    auto l = std::make_shared<quorleutil::Listener>();
    l->Connect = [&](const quorle::ConnectEvent& e) {
      seenChannels = e.Client->Channels.size();
      seenUsers = e.Client->Users.size();
      cpuAtConnect = threadCpuSeconds();
      // Stored as a bare tick count and turned back into a time point of the same clock below. It
      // is taken last, so the wall time covers the handler's other readings.
      doneAt = Clock::now().time_since_epoch().count();
    };
    config->Attach(l);
    // The dial has to run in the background, because this thread plays the server's side of the
    // handshake next.
    quorletest::AsyncDial dial((*server)->Address(), "user1", quorletest::DialOptions::With(config));
    if (!(*server)->Accept() || !(*server)->Handshake()) {
      std::printf("sync: handshake failed\n");
      return;
    }
    // The read task has done nothing but wait so far; its CPU time at
    // OnConnect is the time the state and the sync cost it.
    const auto t0 = Clock::now();
    if (auto r = (*server)->SendRaw(state); !r) {
      std::printf("sync: %s\n", r.error().Message().c_str());
      return;
    }
    auto out = dial.Wait(10s);
    // Two failures are told apart from success here: no result within 10 s, and a result that
    // holds an error.
    if (!out || !*out) {
      std::printf("sync: the dial failed\n");
      return;
    }
    const auto t1 = Clock::time_point(Clock::duration(doneAt.load()));
    walls.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpus.push_back(cpuAtConnect.load() * 1000.0);
    // The channel count includes the root. A mismatch is printed, but the run still goes into the
    // figures.
    if (seenChannels.load() != kChannels + 1 || seenUsers.load() != kUsers) {
      std::printf("sync: OnConnect saw %zu channels and %zu users\n", seenChannels.load(), seenUsers.load());
    }
    auto client = **out;
    out.reset();
    quorletest::Hangup(client);
  }
  // Walls and CPU times are sorted separately, so the two medians may come from different runs.
  // With seven runs, the median is at index 3.
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf(
      "sync of %u channels + %u users over loopback TLS (%zu bytes): wall median %.2f ms (min %.2f), read "
      "task CPU "
      "median %.2f ms (min %.2f)\n",
      kChannels, kUsers, state.size(), walls[walls.size() / 2], walls.front(), cpus[cpus.size() / 2],
      cpus.front());
  std::printf(
      "peak RSS of the process (client and scripted server): %ld KiB (RSS before the syncs %ld KiB)\n",
      peakRssKiB(), rssBefore);
}

}  // namespace

int main() {
  std::printf("session_bench\n");
  // Runs first because the peak it prints covers the whole life of the process. After the other
  // two, their large buffers would be part of it.
  benchSync();
  benchDispatch();
  benchAllocations();
  return 0;
}

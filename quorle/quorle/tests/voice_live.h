#pragma once
// A session on the real server that records every voice stream it is handed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/dial.h"
#include "testing/murmur.h"
#include "testing/scripted.h"
#include "voice_fakes.h"

namespace quorle::voicetest {

// The listener stops before the session is hung up (by Dialled).
struct ListeningSession : quorletest::Dialled {
  std::shared_ptr<RecordingListener> heard = std::make_shared<RecordingListener>();
  std::shared_ptr<Detacher> reg = config->AttachAudio(heard);
  ~ListeningSession() {
    reg->Detach();
    heard->shutdown();
  }
  size_t packetsFrom(uint32_t session) {
    size_t n = 0;
    for (const auto& s : heard->streams()) {
      if (s.user->Session == session) n += s.packets.size();
    }
    return n;
  }
  // Waits until exactly n packets of that session have arrived.
  bool waitForPacketsFrom(uint32_t session, size_t n, std::chrono::milliseconds limit) {
    return heard->waitFor(
        [&](const auto& streams) {
          size_t got = 0;
          for (const auto& s : streams) got += s.user->Session == session ? s.packets.size() : 0;
          return got == n;
        },
        limit);
  }
};

inline std::unique_ptr<ListeningSession> dialListening(quorletest::MurmurServer& server,
                                                       const std::string& name) {
  auto s = std::make_unique<ListeningSession>();
  if (auto r = s->Dial(server.Address(), name); !r) {
    ADD_FAILURE() << "dial " << name << ": " << r.error().Message();
    return nullptr;
  }
  return s;
}

}  // namespace quorle::voicetest

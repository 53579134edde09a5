#pragma once
// A session on the real server that records every voice stream it is handed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/murmur.h"
#include "testing/scripted.h"
#include "voice_fakes.h"

namespace quorle::voicetest {

struct ListeningSession {
  std::shared_ptr<Config> config = NewConfig();
  std::shared_ptr<RecordingListener> heard = std::make_shared<RecordingListener>();
  std::shared_ptr<Detacher> reg = config->AttachAudio(heard);
  std::shared_ptr<Client> client;
  ~ListeningSession() {
    reg->Detach();
    heard->shutdown();
    quorletest::Hangup(client);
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
  quorletest::DialOptions opts;
  opts.config = s->config;
  auto c = server.Dial(name, opts);
  if (!c) {
    ADD_FAILURE() << "dial " << name << ": " << c.error().Message();
    return nullptr;
  }
  s->client = *c;
  return s;
}

}  // namespace quorle::voicetest

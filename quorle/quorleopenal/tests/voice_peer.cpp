// A listening client in a process of its own, for the end-to-end voice test:
// OpenAL Soft's wave writer takes one file per process, so the listener's
// WAV cannot come from the test process itself.
//
//   quorleopenal_voice_peer ADDRESS USERNAME WAVFILE [NAME=GAIN:BOOST,...]
//
// Dials ADDRESS (the CA comes from SSL_CERT_FILE), plays every speaker
// through a Stream whose playback device writes WAVFILE (at the gain and
// boost given for the speaker's name, else at 1 and 1), prints "ready" once
// synchronised. A line "sources" prints "held H free F" (speakers the stream
// holds, OpenAL sources still free of 256). On a line "stop" (or end of
// input) it closes the stream, disconnects and prints "streams N packets M
// speakers S source X" (audio streams opened, packets received, distinct
// speaker sessions, and the last speaker's OpenAL source while playing).
#include <fmt/core.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "opus/codec.h"
#include "quorle/client.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"
#include "quorleopenal/testing/sources.h"
#include "testing/dial.h"

namespace {

struct Level {
  float gain = 1.0f;
  uint16_t boost = 1;
};

// Every user is heard at their level (a new user record starts at gain 0).
class levels : public quorle::EventListener {
 public:
  explicit levels(std::map<std::string, Level> byName) : byName_(std::move(byName)) {}
  void OnUserChange(const quorle::UserChangeEvent& e) override {
    if (!e.User) return;
    Level l;
    if (auto it = byName_.find(e.User->Name); it != byName_.end()) l = it->second;
    e.User->Volume = l.gain;
    e.User->Boost = l.boost;
  }

 private:
  std::map<std::string, Level> byName_;
};

// "a=0.5:2,b=1:1"
std::map<std::string, Level> parseLevels(const std::string& text) {
  std::map<std::string, Level> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const size_t eq = item.find('='), colon = item.find(':');
    if (eq != std::string::npos && colon != std::string::npos && colon > eq) {
      Level l;
      l.gain = std::stof(item.substr(eq + 1, colon - eq - 1));
      l.boost = static_cast<uint16_t>(std::stoi(item.substr(colon + 1)));
      out[item.substr(0, eq)] = l;
    }
    at = end + 1;
  }
  return out;
}

// A second registration beside the stream: counts what reaches listeners.
class counter : public quorle::AudioListener {
 public:
  void OnAudioStream(const quorle::AudioStreamEvent& e) override {
    std::lock_guard lk(mu_);
    ++streams_;
    speakers_.insert(e.User->Session);
    user_ = e.User;
    queues_.push_back(e.C);
    tasks_.emplace_back([this, q = e.C] {
      while (q->Recv()) {
        std::lock_guard l(mu_);
        ++packets_;
      }
    });
  }
  void stop() {
    std::vector<std::jthread> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
      for (auto& q : queues_) q->Close();
    }
    tasks.clear();
  }
  std::string report() {
    std::lock_guard lk(mu_);
    return fmt::format("streams {} packets {} speakers {} source {}", streams_, packets_, speakers_.size(),
                       user_ ? user_->AudioSource.load() : 0u);
  }

 private:
  std::mutex mu_;
  int streams_ = 0;
  int packets_ = 0;
  std::set<uint32_t> speakers_;
  quorle::UserPtr user_;
  std::vector<std::shared_ptr<quorle::AudioPacketQueue>> queues_;
  std::vector<std::jthread> tasks_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fmt::print(stderr, "usage: {} ADDRESS USERNAME WAVFILE [NAME=GAIN:BOOST,...]\n", argv[0]);
    return 2;
  }
  quorleopenal::testing::HeadlessAudio::Setup(argv[3]);
  quorle::opus::Register();

  auto config = quorle::NewConfig();
  config->Attach(std::make_shared<levels>(parseLevels(argc == 5 ? argv[4] : "")));
  auto count = std::make_shared<counter>();

  auto client = quorletest::Dial(argv[1], argv[2], quorletest::DialOptions::With(config));
  if (!client) {
    fmt::print(stderr, "dial: {}\n", client.error().Message());
    return 1;
  }
  const auto known = parseLevels(argc == 5 ? argv[4] : "");
  (*client)->Do([&] {
    for (auto& [session, user] : (*client)->Users) {
      Level l;
      if (auto it = known.find(user->Name); it != known.end()) l = it->second;
      user->Volume = l.gain;
      user->Boost = l.boost;
    }
  });
  auto stream = quorleopenal::Stream::New(*client, "", "", false);
  if (!stream) {
    fmt::print(stderr, "stream: {}\n", stream.error().Message());
    return 1;
  }
  (*stream)->AttachStream(*client);
  auto countLink = config->AttachAudio(count);
  fmt::print("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line) && line != "stop") {
    if (line == "sources") {
      fmt::print("held {} free {}\n", (*stream)->speakers(), quorleopenal::testing::FreeSources());
      std::fflush(stdout);
    }
  }
  const std::string report = count->report();
  (*stream)->Destroy();
  countLink->Detach();
  count->stop();
  (void)(*client)->Disconnect();
  fmt::print("{}\n", report);
  std::fflush(stdout);
  return 0;
}

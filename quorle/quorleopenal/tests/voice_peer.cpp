// A listening client in a process of its own, for the end-to-end voice test:
// OpenAL Soft's wave writer takes one file per process, so the listener's
// WAV cannot come from the test process itself.
//
//   quorleopenal_voice_peer ADDRESS USERNAME WAVFILE
//
// Dials ADDRESS (the CA comes from SSL_CERT_FILE), plays every speaker
// through a Stream whose playback device writes WAVFILE, prints "ready"
// once synchronised, and on a line "stop" (or end of input) closes the
// stream, disconnects and prints "streams N packets M speakers S source X"
// (audio streams opened, packets received, distinct speaker sessions, and
// the last speaker's OpenAL source while playing).
#include <fmt/core.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "opus/codec.h"
#include "quorle/client.h"
#include "quorleopenal/stream.h"
#include "quorleopenal/testing/headless_audio.h"

namespace {

// Every user is heard at full gain (a new user record starts at 0).
class fullVolume : public quorle::EventListener {
 public:
  void OnUserChange(const quorle::UserChangeEvent& e) override {
    if (e.User) e.User->Volume = 1.0f;
  }
};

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
  if (argc != 4) {
    fmt::print(stderr, "usage: {} ADDRESS USERNAME WAVFILE\n", argv[0]);
    return 2;
  }
  quorleopenal::testing::HeadlessAudio::Setup(argv[3]);
  quorle::opus::Register();

  auto config = quorle::NewConfig();
  config->Address = argv[1];
  config->Username = argv[2];
  config->Attach(std::make_shared<fullVolume>());
  auto count = std::make_shared<counter>();

  auto client = quorle::DialWithDialer(quorle::Dialer{std::chrono::seconds(10), std::nullopt}, config, {});
  if (!client) {
    fmt::print(stderr, "dial: {}\n", client.error().Message());
    return 1;
  }
  (*client)->Do([&] {
    for (auto& [session, user] : (*client)->Users) user->Volume = 1.0f;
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

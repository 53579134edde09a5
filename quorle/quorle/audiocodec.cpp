/*
 * Holds one shared codec per ID in a fixed table, with one mutex around every read and write; an
 * out-of-range ID aborts the process.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "quorle/audio.h"

namespace quorle {
namespace {
std::mutex audioCodecsLock;
std::array<std::shared_ptr<AudioCodec>, 8> audioCodecs;

void checkID(int id) {
  if (id < 0 || id >= static_cast<int>(audioCodecs.size())) {
    std::fputs("id out of range\n", stderr);
    std::abort();
  }
}
}  // namespace

void RegisterAudioCodec(int id, std::shared_ptr<AudioCodec> codec) {
  std::lock_guard lk(audioCodecsLock);
  checkID(id);
  audioCodecs[static_cast<size_t>(id)] = std::move(codec);
}

std::shared_ptr<AudioCodec> getAudioCodec(int id) {
  std::lock_guard lk(audioCodecsLock);
  checkID(id);
  // Null if the slot was never filled; callers share ownership.
  return audioCodecs[static_cast<size_t>(id)];
}

}  // namespace quorle

#pragma once
// Work on a thread with a small stack, for the tests that show that a walk
// over a structure of any depth (a hostile server's chain of channels, say)
// does not recurse: such a walk would run out of this stack and crash.
// A pthread, since a std::thread cannot be given a stack size.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace basetest {

// Runs f on a new thread with a stack of stackBytes and waits for it; false
// if that thread could not be made.
inline bool RunOnSmallStack(std::function<void()> f, size_t stackBytes = 256 * 1024) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t th;
  const bool started = pthread_attr_setstacksize(&attr, stackBytes) == 0 &&
                       pthread_create(
                           &th, &attr,
                           [](void* arg) -> void* {
                             (*static_cast<std::function<void()>*>(arg))();
                             return nullptr;
                           },
                           &f) == 0;
  pthread_attr_destroy(&attr);
  return started && pthread_join(th, nullptr) == 0;
}

}  // namespace basetest

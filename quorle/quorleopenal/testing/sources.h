#pragma once
// OpenAL sources taken from the current context by a test, to see how many
// the stream left free or to leave it none. Header-only: the users link
// quorleopenal, which brings OpenAL.

#include <AL/al.h>

#include <cstddef>
#include <vector>

namespace quorleopenal::testing {

// As many sources as the current context makes, up to limit; given back when
// this goes (or on Release).
class HeldSources {
 public:
  explicit HeldSources(size_t limit) {
    for (size_t i = 0; i < limit; ++i) {
      ALuint n = 0;
      (void)alGetError();  // clear a stale error so the check below is this call's
      alGenSources(1, &n);
      if (alGetError() != AL_NO_ERROR) break;
      sources_.push_back(n);
    }
  }
  ~HeldSources() { Release(); }
  HeldSources(const HeldSources&) = delete;
  HeldSources& operator=(const HeldSources&) = delete;

  size_t size() const { return sources_.size(); }
  void Release() {
    if (!sources_.empty()) alDeleteSources(static_cast<ALsizei>(sources_.size()), sources_.data());
    sources_.clear();
  }

 private:
  std::vector<ALuint> sources_;
};

// The sources the current context can still make, of limit.
inline size_t FreeSources(size_t limit = 256) { return HeldSources(limit).size(); }

}  // namespace quorleopenal::testing

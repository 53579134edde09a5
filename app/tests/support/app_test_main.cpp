// Entry point of the program's test executables: OpenAL Soft reads its
// configuration once per process, so the headless audio must be in place
// before any test (or gtest's listing) reaches OpenAL; and the codec is
// registered as the program's main does.
#include <gtest/gtest.h>

#include "opus/codec.h"
#include "quorleopenal/testing/headless_audio.h"

int main(int argc, char** argv) {
  quorleopenal::testing::HeadlessAudio::Setup();
  quorle::opus::Register();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

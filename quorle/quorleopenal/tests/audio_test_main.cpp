// Entry point of the audio test programs: OpenAL Soft reads its configuration
// once per process, so the headless environment must exist before any test
// (or gtest's test listing) gets to an OpenAL call.
#include <gtest/gtest.h>

#include "opus/codec.h"
#include "quorleopenal/testing/headless_audio.h"

int main(int argc, char** argv) {
  quorleopenal::testing::HeadlessAudio::Setup();
  quorle::opus::Register();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The device listing: the list blocks OpenAL gives, the printed form, and
// the real listing with the headless audio rig and with a backend that has
// no capture devices.
#include "tolvan/io/devices.h"

#include <gtest/gtest.h>

#include <sstream>

#include "run_program.h"

namespace tolvan {
namespace {

using List = std::optional<std::vector<std::string>>;

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Devices, BlocksAndThePrintedForm) {
  // Blocks as OpenAL gives them: NUL after each name, one more at the end.
  static const char twoNames[] = "ALSA Default\0Built-in Audio (hw:0,0)\0";
  static const char empty[] = "\0";
  struct Case {
    std::string what;
    const char* block;
    List list;
    std::string printed;  // show_devs("Inputs:", list)
  } cases[] = {
      {"absent", nullptr, std::nullopt, "no items for Inputs:\nInputs:\n"},
      {"empty", empty, List{std::vector<std::string>{}}, "Inputs:\n"},
      {"names with spaces and punctuation", twoNames,
       List{std::vector<std::string>{"ALSA Default", "Built-in Audio (hw:0,0)"}},
       "Inputs:\nALSA Default\nBuilt-in Audio (hw:0,0)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const List got = parseDeviceList(c.block);
    EXPECT_EQ(got, c.list);
    std::ostringstream out;
    show_devs(out, "Inputs:", got);
    EXPECT_EQ(out.str(), c.printed);
  }
}

TEST(Devices, HeadlessRigListsBothKinds) {
  // app_test_main set the rig up: playback through the wave writer, capture
  // from the ALSA test microphone.
  std::ostringstream out;
  do_list_devices(out);
  const auto lines = SplitLines(out.str());
  ASSERT_GE(lines.size(), 4u) << out.str();
  EXPECT_EQ(lines.front(), "All outputs:");
  const auto inputs = std::find(lines.begin(), lines.end(), "Inputs:");
  ASSERT_NE(inputs, lines.end()) << out.str();
  EXPECT_GT(inputs - lines.begin(), 1) << "at least one playback device";
  EXPECT_GT(lines.end() - inputs, 1) << "at least one capture device";
  for (const auto& l : lines) EXPECT_FALSE(l.empty());
  EXPECT_EQ(out.str().find("no items for"), std::string::npos);
  // What the listing names is what the capture query gives.
  const auto capture = GetStrings(0x310);
  ASSERT_TRUE(capture);
  EXPECT_EQ(std::vector<std::string>(inputs + 1, lines.end()), *capture);
}

TEST(Devices, ABackendWithoutCaptureListsInputsAlone) {
  // OpenAL's null backend plays into nothing and has no capture device.
  const auto r = tolvantest::RunProgram(TOLVAN_PATH, {"-config", "/nonexistent/tolvan.yaml", "-list_devices"},
                                        {{"HOME", "/nonexistent"}, {"ALSOFT_DRIVERS", "null"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.front(), "All outputs:");
  EXPECT_EQ(lines.back(), "Inputs:") << r.out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Inputs:"), 1);
}

}  // namespace
}  // namespace tolvan

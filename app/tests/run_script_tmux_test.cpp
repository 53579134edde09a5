// The run command (scripts/run.sh) as a new user first tries it: no server,
// no user name, a fresh home; it starts a throwaway server and the
// companion, and the program connects to them. Only the configuration file
// is named, so that the run leaves the real home alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testca.h"
#include "tmux_program.h"

#ifndef TOLVAN_BUILD_ROOT
#error "TOLVAN_BUILD_ROOT must name the build folder"
#endif

namespace {

using namespace std::chrono_literals;
using tolvantest::Tmux;

TEST(RunScript, ConnectsToAThrowawayServerWithTheCompanionThere) {
  const bool soundCard = std::filesystem::exists("/proc/asound/cards");
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
  } cases[] = {
      // Its home holds the ALSA side of that audio.
      {"the headless audio of the tests", {}},
      // A fresh home and no audio set up: the script looks for a sound
      // device of its own (and, without one, gives ALSA's null devices).
      {"no audio set up", {{"ALSOFT_CONF", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = quorletest::TempDir::Make("tolvan-run-script");
    ASSERT_TRUE(d) << d.error().Message();
    auto env = c.env;
    if (!c.env.empty()) {
      const std::string home = d->Path() + "/home";
      std::filesystem::create_directory(home);
      env["HOME"] = home;
      env["XDG_CONFIG_HOME"] = home + "/.config";
    }
    env["TOLVAN_SKIP_DEPS"] = "1";
    env["TOLVAN_RUN_PREBUILT"] = TOLVAN_BUILD_ROOT;
    Tmux t(d->Path());
    ASSERT_TRUE(t.Start({"-config", d->Path() + "/tolvan.yaml"}, env));
    ASSERT_TRUE(t.WaitForText("] Connected to 127.0.0.1:")) << t.Screen() << t.Errors();
    // The companion's greeting, and the companion in the tree (the focus
    // key shows it).
    EXPECT_TRUE(t.WaitForText("pm/Echo/")) << t.Screen();
    ASSERT_TRUE(t.Keys("Tab"));
    EXPECT_TRUE(t.WaitForText("#Root")) << t.Screen();
    EXPECT_TRUE(t.WaitForText("  Echo")) << t.Screen();
    ASSERT_TRUE(t.Keys("F10"));
    EXPECT_EQ(t.WaitStatus(), 0) << t.Screen();
    const std::string errors = t.Errors();
    if (c.env.empty() || soundCard)
      EXPECT_EQ(errors, "");
    else
      EXPECT_NE(errors.find("no sound device found"), std::string::npos) << errors;
  }
}

}  // namespace

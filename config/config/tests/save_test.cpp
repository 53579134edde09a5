// Saving: the mode of the file, the temporary file and the rename, and the
// files that must never be replaced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/testing/limits.h"
#include "config/file_io.h"
#include "config/stored_users.h"
#include "config/testing/test_util.h"
#include "config/user_config.h"

namespace config {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::ReadAll;
using testing::ScratchDir;
using testing::WriteAll;

// The umask belongs to the whole process, so it must go back even when an assertion leaves the
// scope early.
class UmaskGuard {
 public:
  // umask() returns the mask it replaces, so one call both sets the new one and remembers the old.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The effective id is what counts for permission checks on files.
bool IsRoot() { return ::geteuid() == 0; }

TEST(ConfigSave, FileIsOwnerOnlyWhateverTheUmaskAndTheOldMode) {
  struct Case {
    mode_t umask;
    bool oldFile;
    bool oldTmp;
  };
  // A mode given at creation is not enough for the strict masks: 0600 under 0277 leaves 0400, and
  // under 0777 leaves nothing. The result must be 0600 all the same.
  const Case cases[] = {
      {0, false, false}, {022, false, false}, {0277, false, false}, {0777, false, false},
      {0, true, false},  {022, true, true},   {0777, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "umask " << std::oct << c.umask << " old file " << c.oldFile << " old tmp " << c.oldTmp);
    ScratchDir dir;
    const std::string fn = dir / "c.yaml";
    if (c.oldFile) {
      WriteAll(fn, "username: old\n");
      // A mode wider than 0600, which the save must not carry over to the new file.
      ASSERT_EQ(::chmod(fn.c_str(), 0644), 0);
    }
    if (c.oldTmp) {
      WriteAll(fn + ".tmp", std::string(4096, 'x'));  // longer than the document: must be truncated
      ASSERT_EQ(::chmod((fn + ".tmp").c_str(), 0644), 0);
    }
    auto cfg = NewConfig(fn);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    {
      // The mask covers the save alone; the files that the next round prepares must not be created
      // under it.
      UmaskGuard guard(c.umask);
      auto st = (*cfg)->SaveConfig();
      ASSERT_TRUE(st) << st.error().Message();
    }
    EXPECT_EQ(ModeOf(fn), 0600u);
    EXPECT_FALSE(Exists(fn + ".tmp"));
    // Decoding the result also catches leftovers of the 4096 x's, which would follow the document
    // if the old temporary file were not truncated.
    auto again = DecodeConfig(ReadAll(fn));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Username, c.oldFile ? "old" : "");
  }
}

TEST(ConfigSave, FailingRenameLeavesTheOldEntryAndNoTemporaryFile) {
  // A directory where the file should be: reading treats it as absent, and
  // the rename cannot replace it, as root or not.
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  ASSERT_EQ(::mkdir(fn.c_str(), 0700), 0);
  WriteAll(fn + "/inside", "kept");
  auto cfg = NewConfig(fn);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto st = (*cfg)->SaveConfig();
  ASSERT_FALSE(st);
  // The message must give both paths in the order of the rename, temporary name first.
  EXPECT_THAT(st.error().Message(), HasSubstr("rename \"" + fn + ".tmp\" to \"" + fn + "\""));
  EXPECT_EQ(ReadAll(fn + "/inside"), "kept");
  EXPECT_FALSE(Exists(fn + ".tmp"));
}

TEST(ConfigSave, FailingWriteLeavesTheOldFileWhole) {
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  // These 29 bytes fit within the limit of 64 used below. The save still runs into it, because it
  // writes out every setting and not just the two that were read.
  const std::string old = "username: old\nmicvolume: 0.5\n";
  WriteAll(fn, old);
  auto cfg = NewConfig(fn);
  ASSERT_TRUE(cfg) << cfg.error().Message();

  // A file size limit applies to root too: the temporary file is cut short
  // part way through the document.
  quorle::Status st;
  // The status is carried out of the lambda by reference, so it can be examined once the limit no
  // longer applies; the outer assertion is about the helper's own result.
  ASSERT_TRUE(basetest::WithFileSizeLimit(64, [&] { st = (*cfg)->SaveConfig(); }));

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("write \"" + fn + ".tmp\""));
  EXPECT_EQ(ReadAll(fn), old);
  EXPECT_FALSE(Exists(fn + ".tmp"));

  // With room again the same object saves.
  ASSERT_TRUE((*cfg)->SaveConfig());
  // The failed save did not disturb the settings held in memory: the name read at the start is
  // written now.
  EXPECT_THAT(ReadAll(fn), HasSubstr("username: old\n"));
}

TEST(ConfigSave, LinkAtTheTemporaryNameIsNotFollowed) {
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  const std::string victim = dir / "victim";
  WriteAll(victim, "precious");
  // Opening this name in the ordinary way would follow the link and truncate the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (fn + ".tmp").c_str()), 0);
  Config cfg(fn);
  // Loading succeeds although no file stands at the path, so the failure below comes from the save
  // alone.
  ASSERT_TRUE(cfg.LoadConfig());
  auto st = cfg.SaveConfig();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("create \"" + fn + ".tmp\""));
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_FALSE(Exists(fn));
}

TEST(ConfigSave, DanglingLinkCountsAsNoFile) {
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), fn.c_str()), 0);
  auto cfg = NewConfig(fn);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->Snapshot(), DefaultConfig());
  // A rename replaces the link itself and does not write through it to the missing target.
  ASSERT_TRUE((*cfg)->SaveConfig());
  EXPECT_EQ(ModeOf(fn), 0600u);  // a regular file now, not the link
}

// Files that exist but cannot be read, or whose status cannot be examined:
// loading carries on with the defaults (a device listing needs no file), and
// every save refuses to replace them, naming the path and the reason.
class UnreadableFile : public ::testing::Test {
 protected:
  // Loads the path, expects the defaults, then expects each save to fail with a message holding
  // the quoted path and the given reason. The callers check afterwards that the entry itself is
  // unchanged.
  void ExpectKept(const std::string& fn, const std::string& reason) {
    auto cfg = NewConfig(fn);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ((*cfg)->Snapshot(), DefaultConfig());
    // The second save shows that the refusal lasts: a failed attempt must not make the object
    // forget that the file could not be read.
    for (int i = 0; i < 2; ++i) {
      auto st = (*cfg)->SaveConfig();
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message(), HasSubstr("\"" + fn + "\""));
      EXPECT_THAT(st.error().Message(), HasSubstr(reason));
      EXPECT_THAT(st.error().Message(), HasSubstr("not replacing it"));
    }
    EXPECT_FALSE(Exists(fn + ".tmp"));
  }
  // GoogleTest builds a new fixture object for each test, so no two tests share this directory.
  ScratchDir dir;
};

TEST_F(UnreadableFile, NotARegularFile) {
  const std::string fn = dir / "c.yaml";
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the load must
  // not block on it.
  ASSERT_EQ(::mkfifo(fn.c_str(), 0600), 0);
  ExpectKept(fn, "not a regular file");
  struct stat st {};
  ASSERT_EQ(::lstat(fn.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(UnreadableFile, StatusCannotBeExaminedLinkLoop) {
  const std::string fn = dir / "c.yaml";
  // The link names itself, so resolving it fails with ELOOP, whose system text is the reason
  // expected next.
  ASSERT_EQ(::symlink(fn.c_str(), fn.c_str()), 0);
  ExpectKept(fn, "Too many levels of symbolic links");
  struct stat st {};
  // lstat looks at the link itself; stat would fail on the loop.
  ASSERT_EQ(::lstat(fn.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(UnreadableFile, NoReadPermission) {
  if (IsRoot()) GTEST_SKIP() << "permission bits do not stop root";
  const std::string fn = dir / "c.yaml";
  WriteAll(fn, "username: mine\n");
  // The owner may write but not read: a save could replace contents that the load never saw.
  ASSERT_EQ(::chmod(fn.c_str(), 0200), 0);
  ExpectKept(fn, "Permission denied");
  // Read permission has to return before the contents can be compared.
  ASSERT_EQ(::chmod(fn.c_str(), 0600), 0);
  EXPECT_EQ(ReadAll(fn), "username: mine\n");
}

TEST_F(UnreadableFile, ParentCannotBeSearched) {
  if (IsRoot()) GTEST_SKIP() << "permission bits do not stop root";
  const std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string fn = sub + "/c.yaml";
  WriteAll(fn, "username: mine\n");
  // Without the search bit the lookup of c.yaml inside fails, so even its status is out of reach,
  // although the file's own mode is untouched.
  ASSERT_EQ(::chmod(sub.c_str(), 0600), 0);  // readable, not searchable
  ExpectKept(fn, "Permission denied");
  ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
  EXPECT_EQ(ReadAll(fn), "username: mine\n");
}

TEST(ConfigSave, PathThroughAFileCountsAsNoFile) {
  ScratchDir dir;
  WriteAll(dir / "plain", "x");
  // A path component that is a plain file means nothing can exist below it, so this loads as an
  // absent file, unlike the unreadable ones above.
  auto cfg = NewConfig(dir / "plain/c.yaml");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->Snapshot(), DefaultConfig());
  EXPECT_FALSE((*cfg)->SaveConfig());  // nowhere to put it; nothing lost
  EXPECT_EQ(ReadAll(dir / "plain"), "x");
}

TEST(ConfigSave, SavesWhatWasChangedInMemory) {
  ScratchDir dir;
  const std::string fn = dir / "c.yaml";
  auto cfg = NewConfig(fn);
  ASSERT_TRUE(cfg);
  (*cfg)->SetMicVolume(0.25f);
  (*cfg)->SetDefaultServer("example.org:64738");
  // The address is split into host and port for the stored entry, as the last check shows:
  // "example.org" and 64738.
  config::detail::StoredUsers::storeCurrent(**cfg, "example.org:64738", "alice", 4, 0.5f);
  ASSERT_TRUE((*cfg)->SaveConfig());
  auto back = NewConfig(fn);
  ASSERT_TRUE(back) << back.error().Message();
  // 0.25 and 0.5 are exact in binary, so plain equality holds after the trip through text.
  EXPECT_EQ((*back)->GetMicVolume(), 0.25f);
  EXPECT_EQ((*back)->GetDefaultServer(), "example.org:64738");
  const auto doc = (*back)->Snapshot();
  ASSERT_EQ(doc.Servers->size(), 1u);
  EXPECT_EQ((*doc.Servers)[0], (server{"example.org", 64738, {eUser{"alice", 4, 0.5f}}}));
}

}  // namespace
}  // namespace config

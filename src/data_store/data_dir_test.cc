/*
 * Runs path lookup, directory creation, the rename of the old directory and the permission pass
 * against temporary directories. Marker files show where a directory ended up after a rename, and
 * modes are widened on purpose beforehand so that a later 0700 or 0600 can only come from the code
 * under test.
 */
#include "data_store/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "data_store/paths.h"
#include "testing/temp_dir.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::write_file;

class DataDirTest : public testing::HomeTest {};

TEST_F(DataDirTest, PathsComeFromHomeWithoutTouchingTheDisk) {
  EXPECT_EQ(tesk_dir(), home() / "tesk");
  EXPECT_EQ(state_file(), home() / "tesk" / "state.json");
  EXPECT_EQ(consent_notice_file(), home() / "tesk" / "consent-notice.json");
  EXPECT_EQ(recordings_dir(), home() / "tesk" / "recordings");
  EXPECT_EQ(latest_link(), home() / "tesk" / "recordings" / "latest");
  // Asking for the paths above must not have created anything.
  EXPECT_FALSE(fs::exists(tesk_dir()));
}

TEST(HomeDir, MissingOrEmptyHomeIsFatal) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "/home/\xFF"}) {
    // The statement runs in a child process, so neither the exit nor the changed HOME reaches the
    // other tests. The null entry stands for an unset variable, and the last value is not valid
    // UTF-8.
    EXPECT_EXIT(
        {
          if (value == nullptr) {
            unsetenv("HOME");
          } else {
            setenv("HOME", value, 1);
          }
          (void)tesk_dir();
        },
        ::testing::ExitedWithCode(1), "HOME is not set");
  }
}

TEST_F(DataDirTest, EnsureDirsCreatesPrivateDirectoriesAndRepairsWideOnes) {
  ASSERT_TRUE(ensure_dirs().ok());
  EXPECT_EQ(mode_of(tesk_dir()), 0700u);
  EXPECT_EQ(mode_of(recordings_dir()), 0700u);

  ::chmod(tesk_dir().c_str(), 0755);
  ::chmod(recordings_dir().c_str(), 0777);
  // Both directories exist now, so this call passes only if the mode is set explicitly and not
  // just at creation.
  ASSERT_TRUE(ensure_dirs().ok());
  EXPECT_EQ(mode_of(tesk_dir()), 0700u);
  EXPECT_EQ(mode_of(recordings_dir()), 0700u);
}

TEST_F(DataDirTest, EnsureDirsReportsAFileInTheWay) {
  // The path exists but is no directory, which create_directories() reports as EEXIST instead of
  // trying mkdir().
  write_file(tesk_dir(), "not a directory");
  Status s = ensure_dirs();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().os_code(), 0);
}

TEST_F(DataDirTest, LowercaseOldDirMigratesOnlyWhenSafe) {
  struct Case {
    const char* name;
    std::vector<const char*> dirs_before;
    bool ok;
    std::vector<const char*> exist_after;
    std::vector<const char*> gone_after;
  };
  const Case cases[] = {
      {"only Tesk", {"Tesk"}, true, {"tesk/marker"}, {"Tesk", ".tesk-renaming"}},
      {"both", {"Tesk", "tesk"}, true, {"Tesk/marker", "tesk/marker"}, {}},
      {"interrupted earlier", {".tesk-renaming"}, true, {".tesk-renaming/marker"}, {"tesk"}},
      {"nothing", {}, true, {}, {"tesk"}},
      {"staging in the way", {"Tesk", ".tesk-renaming"}, false, {"Tesk/marker"}, {"tesk"}},
  };
  for (const auto& c : cases) {
    testing::TempDir parent;
    for (const char* d : c.dirs_before) {
      fs::create_directory(parent.path() / d);
      // The marker moves along with its directory, and it keeps the staging directory from being
      // empty: rename() may replace an empty directory, but fails on a filled one, which the last
      // case needs.
      write_file(parent.path() / d / "marker", d);
    }
    Status s = lowercase_old_dir(parent.path());
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    for (const char* p : c.exist_after) EXPECT_TRUE(fs::exists(parent.path() / p)) << c.name << ": " << p;
    for (const char* p : c.gone_after) EXPECT_FALSE(fs::exists(parent.path() / p)) << c.name << ": " << p;
  }
}

TEST(LowercaseOldDir, UnlistableParentIsAnError) {
  testing::TempDir parent;
  // The parent itself is missing, so the listing cannot be opened; that is reported, unlike a
  // parent that merely holds no old directory.
  EXPECT_FALSE(lowercase_old_dir(parent.path() / "missing").ok());
}

TEST_F(DataDirTest, SecureExistingDataMigratesAndTightensPermissions) {
  // "deeper" lies one level below what the permission pass reaches, so it shows where the pass
  // stops.
  fs::create_directories(home() / "Tesk" / "recordings" / "2025-03-07-0905" / "deeper");
  const fs::path old_rec = home() / "Tesk" / "recordings" / "2025-03-07-0905";
  for (const char* f : {"mic.wav", "system.wav", "meta.json", "mixed.m4a"}) write_file(old_rec / f, "x");
  write_file(old_rec / "deeper" / "note.txt", "x");
  for (const char* f : {"settings.json", "tesk.log", "core.lock", "consent-notice.json", "on-finish"}) {
    write_file(home() / "Tesk" / f, "x");
  }
  // "state.json" is a link to a file outside the data directory: neither is touched.
  write_file(home() / "elsewhere.json", "x");
  ::chmod((home() / "elsewhere.json").c_str(), 0644);
  fs::create_symlink(home() / "elsewhere.json", home() / "Tesk" / "state.json");
  fs::create_directory_symlink("2025-03-07-0905", home() / "Tesk" / "recordings" / "latest");
  // Widening has to wait until the whole tree exists. Links are left out because chmod() would
  // change their targets, and the iterator does not descend into linked directories by default.
  for (auto& e : fs::recursive_directory_iterator(home() / "Tesk")) {
    if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }

  ASSERT_TRUE(secure_existing_data().ok());

  // The same folder under the new name: the rename carried its contents along, and the pass then
  // ran on the new path.
  const fs::path rec = recordings_dir() / "2025-03-07-0905";
  EXPECT_FALSE(fs::exists(home() / "Tesk"));
  EXPECT_EQ(mode_of(tesk_dir()), 0700u);
  EXPECT_EQ(mode_of(recordings_dir()), 0700u);
  EXPECT_EQ(mode_of(rec), 0700u);
  for (const char* f : {"mic.wav", "system.wav", "meta.json", "mixed.m4a"}) EXPECT_EQ(mode_of(rec / f), 0600u) << f;
  // Still the widened modes, since just the regular files directly inside a recording folder are
  // narrowed.
  EXPECT_EQ(mode_of(rec / "deeper"), 0755u);
  EXPECT_EQ(mode_of(rec / "deeper" / "note.txt"), 0644u);
  for (const char* f : {"settings.json", "tesk.log", "core.lock"}) EXPECT_EQ(mode_of(tesk_dir() / f), 0600u) << f;
  // These two are not among the names secure_existing_data() goes through, so their modes stay as
  // widened above.
  for (const char* f : {"consent-notice.json", "on-finish"}) EXPECT_EQ(mode_of(tesk_dir() / f), 0644u) << f;
  EXPECT_TRUE(fs::is_symlink(state_file()));
  // The code looks at "state.json" with lstat(), sees a link and skips it; following it would have
  // set this file to 0600.
  EXPECT_EQ(mode_of(home() / "elsewhere.json"), 0644u);
}

TEST_F(DataDirTest, SecureExistingDataStopsAtTheFirstFailure) {
  fs::create_directory(home() / "Tesk");
  fs::create_directory(home() / ".tesk-renaming");
  // A filled staging directory makes the first rename fail. The missing data directory below then
  // proves that ensure_dirs() was not reached.
  write_file(home() / ".tesk-renaming" / "keep", "x");
  Status s = secure_existing_data();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(tesk_dir()));
}

}  // namespace
}  // namespace tesk

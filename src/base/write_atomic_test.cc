/*
 * Exercises both ways of replacing a record on real files and watches their flushes through an
 * fsync defined in the test program itself. That function logs the path behind each descriptor at
 * the moment of the call, so a name ending in .tmp shows that the rename had not happened yet. The
 * fixture empties the log before each test, which lets a test count only its own flushes.
 */
#include "base/write_atomic.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data_store/app_state.h"
#include "data_store/meta.h"
#include "data_store/paths.h"
#include "data_store/settings.h"
#include "testing/temp_dir.h"

// Records which files are flushed to stable storage, then forwards to the real fsync.
namespace {
std::vector<std::string> g_synced_paths;
}

extern "C" int fsync(int fd) {
  char link[64];
  char target[PATH_MAX] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) g_synced_paths.emplace_back(target, static_cast<size_t>(n));
  using Fn = int (*)(int);
  // RTLD_NEXT looks past this definition; a lookup that found it again would recurse without end.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

class WriteAtomicTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // write_atomic creates files but no directories, so the folder must exist first.
    fs::create_directories(data_dir());
    g_synced_paths.clear();
  }
};

TEST_F(WriteAtomicTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  write_file(state_file(), "old");
  ASSERT_TRUE(write_atomic(state_file(), "new contents", Durability::live_view).ok());
  EXPECT_EQ(read_file(state_file()), "new contents");
  // The rename puts the temporary file in the target's place, so the mode checked here is the one
  // set on that file.
  EXPECT_EQ(mode_of(state_file()), 0600u);
  EXPECT_FALSE(fs::exists(data_dir() / "state.tmp"));
}

TEST_F(WriteAtomicTest, ReusesAStaleTemporaryFileWithPrivateMode) {
  // Longer than the new "{}", so leftover bytes would show if the open did not truncate. The mode
  // given to open applies only to a file it creates, so the 0644 set below goes away only through
  // fchmod.
  write_file(data_dir() / "state.tmp", "a much longer stale temporary content");
  ::chmod((data_dir() / "state.tmp").c_str(), 0644);
  ASSERT_TRUE(write_atomic(state_file(), "{}", Durability::live_view).ok());
  EXPECT_EQ(read_file(state_file()), "{}");
  EXPECT_EQ(mode_of(state_file()), 0600u);
}

TEST_F(WriteAtomicTest, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(temporary_path_for("/d/state.json"), "/d/state.tmp");
  EXPECT_EQ(temporary_path_for("/d/meta.json"), "/d/meta.tmp");
  EXPECT_EQ(temporary_path_for("/d/noext"), "/d/noext.tmp");
}

TEST_F(WriteAtomicTest, FailureLeavesTheTargetUntouched) {
  write_file(state_file(), "old");
  // A directory where the temporary file must go makes the open fail.
  fs::create_directory(data_dir() / "state.tmp");
  // Opening a directory for writing fails before any step that touches the target.
  Status s = write_atomic(state_file(), "new", Durability::live_view);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().os_code(), 0);
  EXPECT_EQ(read_file(state_file()), "old");
}

TEST_F(WriteAtomicTest, RefusesAPathWithANulByte) {
  // The NUL is added by count because a literal would end at it. Unchecked, the system would read
  // the path only as far as "a".
  const std::string bad = (data_dir() / "a").string() + std::string(1, '\0') + "b.json";
  Status s = write_atomic(fs::path(bad), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "file name contained an unexpected NUL byte");
}

TEST_F(WriteAtomicTest, DurableRecordsReachStableStorageBeforeTheRename) {
  ASSERT_TRUE(Settings{}.save().ok());
  Meta meta;
  fs::create_directories(data_dir() / "rec");
  ASSERT_TRUE(meta.save(data_dir() / "rec").ok());
  // The synced descriptor is the temporary file, i.e. the flush happened before the rename.
  ASSERT_EQ(g_synced_paths.size(), 2u);
  EXPECT_EQ(fs::path(g_synced_paths[0]).filename(), "settings.tmp");
  EXPECT_EQ(fs::path(g_synced_paths[1]).filename(), "meta.tmp");
}

TEST_F(WriteAtomicTest, TheLiveStateViewIsNotFlushed) {
  ASSERT_TRUE(AppState::idle("Mic", "Speakers").save().ok());
  EXPECT_TRUE(g_synced_paths.empty());
  // Proves that the save did write, so the empty log means an unflushed write and not a missing
  // one.
  EXPECT_TRUE(fs::exists(state_file()));
}

// The full-disk fallback: the record's own blocks are rewritten, with no temporary file.
TEST_F(WriteAtomicTest, OverwriteInPlaceReplacesTheContentsExactly) {
  // The first row shrinks the file and depends on the truncation; the others grow it, from 3 bytes
  // to 19 and from 0 to 2.
  const std::pair<const char*, const char*> cases[] = {
      {"a longer old record", "new"},
      {"old", "a longer new record"},
      {"", "{}"},
  };
  for (const auto& [old_contents, new_contents] : cases) {
    SCOPED_TRACE(old_contents);
    write_file(state_file(), old_contents);
    // Cleared for each row, or the count of 1 below would fail from the second row on.
    g_synced_paths.clear();
    ASSERT_TRUE(overwrite_in_place(state_file(), new_contents).ok());
    EXPECT_EQ(read_file(state_file()), new_contents);
    EXPECT_FALSE(fs::exists(data_dir() / "state.tmp"));
    EXPECT_EQ(g_synced_paths.size(), 1u) << "the record is synced";
  }
  // O_CREAT makes the file but not its parent folder, so the open fails.
  EXPECT_FALSE(overwrite_in_place(data_dir() / "missing" / "meta.json", "{}").ok());
}

}  // namespace
}  // namespace tesk

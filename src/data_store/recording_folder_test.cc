/*
 * Checks how recording folders get their names and what the "latest" link stores, on real
 * directories under a test home. The folder names come from one fixed start time, so repeated
 * calls collide on purpose and push the numeric suffix up. The link tests read the stored target
 * text itself, because a relative and an absolute link can lead to the same folder.
 */
#include "data_store/recording_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "data_store/paths.h"
#include "testing/temp_dir.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class RecordingFolderTest : public testing::HomeTest {};

// The UTC instant is 08:05:42; the offset of 3600 s makes it 09:05 local time, which is what the
// folder name shows, without the seconds.
DateTime march7_0905() {
  // 2025-03-07 09:05:42 at UTC+01:00.
  return DateTime::at_offset(sys_days(2025y / 3 / 7) + hours(8) + minutes(5) + seconds(42), 3600);
}

TEST_F(RecordingFolderTest, NamesFoldersAfterTheLocalStartAndCountsCollisions) {
  auto a = new_recording_folder(march7_0905());
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, home() / "tesk/recordings/2025-03-07-0905");
  EXPECT_EQ(testing::mode_of(*a), 0700u);

  auto b = new_recording_folder(march7_0905());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, home() / "tesk/recordings/2025-03-07-0905-2");

  // Anything with the candidate's name counts as taken, a plain file too.
  testing::write_file(recordings_dir() / "2025-03-07-0905-3", "x");
  auto c = new_recording_folder(march7_0905());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, home() / "tesk/recordings/2025-03-07-0905-4");
}

TEST_F(RecordingFolderTest, FailsWhenTheDataDirectoryCannotBeCreated) {
  testing::write_file(home() / "tesk", "in the way");
  auto r = new_recording_folder(march7_0905());
  EXPECT_FALSE(r.ok());
}

TEST_F(RecordingFolderTest, LatestLinkIsRelativeToTheFolderName) {
  auto a = new_recording_folder(march7_0905());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(update_latest_link(*a).ok());
  EXPECT_EQ(fs::read_symlink(latest_link()), "2025-03-07-0905");

  auto b = new_recording_folder(march7_0905());
  ASSERT_TRUE(b.ok());
  // The trailing separator adds an empty last component, which must be skipped to find the name.
  // This second call also has to replace the link made by the first.
  ASSERT_TRUE(update_latest_link(fs::path(b->string() + "/")).ok());
  EXPECT_EQ(fs::read_symlink(latest_link()), "2025-03-07-0905-2");
  EXPECT_TRUE(fs::is_directory(latest_link()));
}

TEST_F(RecordingFolderTest, LatestLinkKeepsPathsWithoutAnOrdinaryLastName) {
  fs::create_directories(recordings_dir());
  const fs::path odd = recordings_dir() / "x" / "..";
  ASSERT_TRUE(update_latest_link(odd).ok());
  EXPECT_EQ(fs::read_symlink(latest_link()), odd);
}

TEST_F(RecordingFolderTest, LatestLinkFailsWhenARealDirectoryHasTheName) {
  fs::create_directories(latest_link());
  // unlink() does not remove a directory, so symlink() finds the name taken and its EEXIST is
  // returned.
  Status s = update_latest_link(recordings_dir() / "2025-03-07-0905");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EEXIST);
  EXPECT_TRUE(fs::is_directory(latest_link()));
}

}  // namespace
}  // namespace tesk

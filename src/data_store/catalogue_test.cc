/*
 * Builds small recording folders in a temporary home and runs the listing and the start-up repair
 * over them. Most folders come from add(), which saves a valid record that a test then damages,
 * links to or gives a track file. The repair tests depend on the real sizes of those track files,
 * because a zero duration is computed from them.
 */
#include "data_store/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "data_store/paths.h"
#include "testing/temp_dir.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::write_file;

class CatalogueTest : public testing::HomeTest {
 protected:
  // The base set-up must come first: recordings_dir() is derived from the home directory it
  // prepares.
  void SetUp() override {
    HomeTest::SetUp();
    fs::create_directories(recordings_dir());
  }

  // A recording folder with a valid meta.json started at the given UTC time and offset.
  fs::path add(const std::string& name, int h, int mi, int32_t offset = 0,
               RecordingStatus status = RecordingStatus::done) {
    // The duration is left at zero, so a folder added as "recording" takes the estimate path in
    // the repair unless the test saves another value. The sample rate is the divisor of that
    // estimate, and a record without devices would be rejected on loading.
    Meta m;
    m.status = status;
    m.started_at = DateTime::at_offset(sys_days(2025y / 3 / 7) + hours(h) + minutes(mi), offset);
    m.sample_rate = 48000;
    m.devices = {"Mic", "Speakers", {}};
    const fs::path folder = recordings_dir() / name;
    fs::create_directories(folder);
    EXPECT_TRUE(m.save(folder).ok());
    return folder;
  }
};

std::vector<std::string> names(const std::vector<RecordingSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(fs::path(s.folder).filename().string());
  return out;
}

// The folders are added in neither time order nor reverse time order, and their names sort
// differently too, so only sorting by start time gives the expected lists.
TEST_F(CatalogueTest, NewestFirstByInstantWithALimit) {
  add("a-0905", 9, 5);
  add("b-1000", 10, 0);
  add("c-0800", 8, 0);
  EXPECT_EQ(names(list_recordings(2)), (std::vector<std::string>{"b-1000", "a-0905"}));
  EXPECT_EQ(names(list_recordings(100)), (std::vector<std::string>{"b-1000", "a-0905", "c-0800"}));
  EXPECT_TRUE(list_recordings(0).empty());
}

TEST_F(CatalogueTest, ComparesInstantsNotWallClockText) {
  // 10:30 at UTC+02:00 is 08:30 UTC, earlier than 09:00 UTC.
  add("east", 8, 30, 2 * 3600);
  // By wall clock "east" reads 10:30 and would come first; by instant it is 30 minutes older than
  // this one.
  add("utc", 9, 0, 0);
  EXPECT_EQ(names(list_recordings(10)), (std::vector<std::string>{"utc", "east"}));
}

TEST_F(CatalogueTest, SkipsInvalidFoldersFilesAndTheLatestLink) {
  add("good", 9, 0);
  // Each folder here fails for a single reason: no record at all, a record without devices, and a
  // status that is not known. The stray file is dropped earlier, because it is not a directory.
  fs::create_directories(recordings_dir() / "no-meta");
  fs::create_directories(recordings_dir() / "no-devices");
  write_file(recordings_dir() / "no-devices" / "meta.json",
             R"({"status": "done", "started_at": "2025-03-07T09:05:12Z", "duration_sec": 0, "sample_rate": 48000,)"
             R"( "tracks": {"mic": "mic.wav", "system": "system.wav"}})");
  fs::create_directories(recordings_dir() / "bad-status");
  write_file(recordings_dir() / "bad-status" / "meta.json",
             R"({"status": "paused", "started_at": "2025-03-07T09:05:12Z", "duration_sec": 0, "sample_rate": 1,)"
             R"( "tracks": {"mic": "m", "system": "s"}, "devices": {"mic": "M", "system": "S"}})");
  write_file(recordings_dir() / "stray-file", "x");
  // The link leads to a directory with a valid record, so just the check on its name keeps "good"
  // from being listed twice.
  fs::create_directory_symlink("good", recordings_dir() / "latest");
  auto list = list_recordings(10);
  ASSERT_EQ(names(list), (std::vector<std::string>{"good"}));
  EXPECT_EQ(list[0].folder, (home() / "tesk/recordings/good").string());
}

TEST_F(CatalogueTest, MissingRecordingsDirectoryGivesAnEmptyList) {
  fs::remove_all(recordings_dir());
  EXPECT_TRUE(list_recordings(10).empty());
}

TEST_F(CatalogueTest, SummaryAlwaysCarriesDroppedWithSortedKeys) {
  add("rec", 9, 5);
  auto list = list_recordings(1);
  ASSERT_EQ(list.size(), 1u);
  // Comparing the whole text pins the key order as well as the values, and shows that zero drops
  // and an empty warning list are still written out.
  EXPECT_EQ(list[0].to_json().dump(),
            R"({"dropped":{"mic_ms":0,"system_ms":0},"duration_sec":0,"folder":")" +
                (home() / "tesk/recordings/rec").string() +
                R"(","mixed_status":"not_created","started_at":"2025-03-07T09:05:00Z","status":"done",)"
                R"("tracks":{"mic":"mic.wav","system":"system.wav"},"warnings":[]})");
}

TEST_F(CatalogueTest, MarkStaleRecordingsRepairsOnlyRecordingOnesOnce) {
  // The extra 48000 bytes are half a second: 1008000 bytes of samples / 2 = 504000 samples, and
  // 504000 / 48000 gives 10 in integer division.
  const fs::path from_size = add("from-size", 9, 0, 0, RecordingStatus::recording);
  // 10.5 s of 16-bit samples at 48 kHz after the 44-byte header: rounded down to 10.
  write_file(from_size / "mic.wav", std::string(44 + 48000 * 2 * 10 + 48000, '\0'));
  // A size of exactly 44 is not greater than the header, so no estimate is made and the duration
  // stays zero.
  const fs::path header_only = add("header-only", 9, 1, 0, RecordingStatus::recording);
  write_file(header_only / "mic.wav", std::string(44, '\0'));
  const fs::path checkpointed = add("checkpointed", 9, 2, 0, RecordingStatus::recording);
  {
    Meta m = *Meta::load(checkpointed);
    // A duration that is already set wins over the file size, although the track written below
    // holds 30 seconds.
    m.duration_sec = 7;
    ASSERT_TRUE(m.save(checkpointed).ok());
    write_file(checkpointed / "mic.wav", std::string(44 + 48000 * 2 * 30, '\0'));
  }
  // The combined file a cut-off recording was building goes; a finished one's stays.
  write_file(checkpointed / "mixed.m4a.part", "unfinished");
  const fs::path done = add("done", 9, 3);
  write_file(done / "mixed.m4a.part", "kept");
  // Kept to show that a finished recording's record is not altered in any byte.
  const std::string done_before = testing::read_file(done / "meta.json");
  // The latest link reaches the same folder a second time.
  fs::create_directory_symlink("from-size", recordings_dir() / "latest");

  // Four paths lead to unfinished recordings, but two of them are one folder. Whichever is visited
  // first repairs it, and the other then finds it "interrupted", in either listing order.
  EXPECT_EQ(mark_stale_recordings(), 3u);

  struct Expect {
    fs::path folder;
    uint64_t duration;
  };
  for (const auto& e : {Expect{from_size, 10}, Expect{header_only, 0}, Expect{checkpointed, 7}}) {
    auto m = Meta::load(e.folder);
    ASSERT_TRUE(m) << e.folder;
    EXPECT_EQ(m->status, RecordingStatus::interrupted) << e.folder;
    EXPECT_EQ(m->duration_sec, e.duration) << e.folder;
    // Exactly one warning also proves that the second visit through the link added nothing.
    EXPECT_EQ(m->warnings, std::vector<std::string>{"interrupted: core exited during recording"}) << e.folder;
  }
  EXPECT_EQ(testing::read_file(done / "meta.json"), done_before);
  EXPECT_FALSE(fs::exists(checkpointed / "mixed.m4a.part"));
  EXPECT_TRUE(fs::exists(done / "mixed.m4a.part"));
  EXPECT_EQ(mark_stale_recordings(), 0u);
}

TEST_F(CatalogueTest, MarkStaleRecordingsWithoutRecordingsDirectoryIsZero) {
  fs::remove_all(recordings_dir());
  EXPECT_EQ(mark_stale_recordings(), 0u);
}

}  // namespace
}  // namespace tesk

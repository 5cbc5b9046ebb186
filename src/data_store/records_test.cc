// Settings, state and metadata records: their exact text and their reading rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "data_store/app_state.h"
#include "data_store/meta.h"
#include "data_store/paths.h"
#include "data_store/settings.h"
#include "testing/temp_dir.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::read_file;
using testing::write_file;

// Takes the local wall clock and subtracts the offset to get the UTC instant: at(9, 5, 12, 0,
// 3600) is 08:05:12 UTC, written as 09:05:12+01:00.
DateTime at(int h, int mi, int s, int64_t ns, int32_t offset) {
  return DateTime::at_offset(
      sys_days(2025y / 3 / 7) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns) - seconds(offset), offset);
}

class RecordsTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // Several tests put files straight into the data directory with write_file(), before any save
    // could have made it.
    fs::create_directories(data_dir());
  }
};

// ---- Settings ----

TEST_F(RecordsTest, SettingsDefaultsAreWrittenWithBothKeys) {
  // No file exists yet, so this takes the path of a failed read, not that of an invalid record.
  EXPECT_EQ(Settings::load(), Settings{});
  ASSERT_TRUE(Settings{}.save().ok());
  EXPECT_EQ(read_file(settings_file()), "{\n  \"mic_override\": null,\n  \"mixed_file\": true\n}");
  EXPECT_EQ(testing::mode_of(settings_file()), 0600u);

  Settings pinned{"USB \"Pro\" Mic", false};
  ASSERT_TRUE(pinned.save().ok());
  // The quotes in the name must be escaped in the file and come back unescaped, or the pinned name
  // would no longer equal the device's name.
  EXPECT_EQ(read_file(settings_file()), "{\n  \"mic_override\": \"USB \\\"Pro\\\" Mic\",\n  \"mixed_file\": false\n}");
  EXPECT_EQ(Settings::load(), pinned);
}

TEST_F(RecordsTest, SettingsLoadFallsBackAsAWhole) {
  struct Case {
    std::string text;
    Settings expected;
  };
  // One bad field discards the good ones too: with "mixed_file": "no" the valid "USB Mic" is lost
  // as well. A repeated key is invalid even when both values agree. Null is accepted for
  // mic_override, where it means no choice, but not for mixed_file, which may only be left out.
  // Unknown keys are ignored.
  const Case cases[] = {
      {R"({"mixed_file": false})", {std::nullopt, false}},
      {R"({"mic_override": "USB Mic"})", {"USB Mic", true}},
      {R"({"mic_override": null, "mixed_file": true, "future": [1, 2]})", {std::nullopt, true}},
      {R"({"mic_override": "USB Mic", "mixed_file": "no"})", {}},
      {R"({"mixed_file": false, "mixed_file": false})", {}},
      {R"({"mic_override": 7, "mixed_file": false})", {}},
      {R"({"mixed_file": false} trailing)", {}},
      {R"({"mixed_file": null})", {}},
      {"", {}},
      {"\xFF\xFE{}", {}},
      {R"(["mixed_file", false])", {}},
  };
  for (const auto& c : cases) {
    write_file(settings_file(), c.text);
    EXPECT_EQ(Settings::load(), c.expected) << c.text;
  }
}

// ---- AppState ----

TEST_F(RecordsTest, IdleStateIsWrittenExactly) {
  AppState s = AppState::idle("Built-in Microphone", "Built-in Speakers");
  // Half a second is written as ".500": trailing zeros stay within a group of three digits, while
  // a whole second gets no fraction at all.
  s.updated_at = at(9, 5, 12, 500'000'000, 3600);
  EXPECT_EQ(s.to_record(),
            "{\n"
            "  \"status\": \"idle\",\n"
            "  \"elapsed_sec\": 0,\n"
            "  \"mic\": {\n"
            "    \"device\": \"Built-in Microphone\",\n"
            "    \"level_ok\": true,\n"
            "    \"level\": 0.0\n"
            "  },\n"
            "  \"system\": {\n"
            "    \"device\": \"Built-in Speakers\",\n"
            "    \"level\": 0.0\n"
            "  },\n"
            "  \"updated_at\": \"2025-03-07T09:05:12.500+01:00\"\n"
            "}");
  ASSERT_TRUE(s.save().ok());
  auto back = AppState::load();
  ASSERT_TRUE(back);
  // Unset fields are left out of the text instead of being written as null, and must come back
  // unset, not as empty strings.
  EXPECT_FALSE(back->folder || back->started_at || back->last_error);
  EXPECT_EQ(back->elapsed_sec, 0u);
  EXPECT_TRUE(back->mic.level_ok);
  EXPECT_EQ(back->mic.level, 0.0F);
  EXPECT_EQ(back->system.level, 0.0F);
}

TEST_F(RecordsTest, RecordingStateRoundTripsWithAllFields) {
  // In a POSIX zone string the sign is reversed: "CET-1" is one hour ahead of UTC, the same as the
  // 3600 s offsets used below.
  testing::ScopedTimeZone tz("CET-1");
  AppState s;
  s.status = "recording";
  s.folder = "/home/ann/tesk/recordings/2025-03-07-0905";
  s.started_at = at(9, 5, 12, 0, 3600);
  // 3725 s is 1 h 2 min 5 s, the span from 09:05:12 to 10:07:17.
  s.elapsed_sec = 3725;
  // The level has to appear as 0.123456, the short form that still identifies the float, not with
  // the extra digits that widening it to a double would bring out.
  s.mic = StateMic{"USB Mic", false, 0.123456F};
  s.system = StateSystem{"Speakers", 1.0F};
  s.last_error = "something";
  // A single nanosecond forces all nine fraction digits, so this would show any loss of precision
  // in writing or reading.
  s.updated_at = at(10, 7, 17, 1, 3600);
  const std::string text = s.to_record();
  EXPECT_NE(text.find("  \"folder\": \"/home/ann/tesk/recordings/2025-03-07-0905\",\n"
                      "  \"started_at\": \"2025-03-07T09:05:12+01:00\",\n"
                      "  \"elapsed_sec\": 3725,\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"level\": 0.123456\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"last_error\": \"something\",\n  \"updated_at\": \"2025-03-07T10:07:17.000000001+01:00\"\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(AppState::parse(text), s);
}

TEST_F(RecordsTest, StateReadingRules) {
  const std::string mic_ok = R"("mic": {"device": "M", "level_ok": true, "level": 0.5})";
  const std::string sys = R"("system": {"device": "S"})";
  const std::string tail = R"("updated_at": "2025-03-07 09:05:12+01:00")";
  // The extra text goes between "system" and "updated_at", so each extra must end with its own
  // comma. The timestamp in the tail has a space in place of the "T", which the valid cases show
  // to be accepted.
  auto state = [&](const std::string& mic, const std::string& extra = "") {
    return "{\"status\": \"busy\", \"elapsed_sec\": 1, " + mic + ", " + sys + ", " + extra + tail + "}";
  };
  struct Case {
    std::string text;
    bool valid;
  };
  // A missing level and a null level differ: the first reads as 0, the second makes the record
  // invalid. The second "elapsed_sec" is rejected as a duplicate of the one that state() writes.
  // Null is fine for the optional texts, but a started_at that is present must be a real
  // timestamp.
  const Case cases[] = {
      {state(mic_ok), true},
      {state(R"("mic": {"device": "M", "level_ok": true})"), true},                  // level defaults to 0
      {state(R"("mic": {"device": "M", "level": 0.5})"), false},                     // level_ok is required
      {state(R"("mic": {"device": "M", "level_ok": true, "level": null})"), false},  // written non-finite
      {state(R"("mic": {"device": "M", "level_ok": true, "level": 1e300})"), true},  // any number
      {state(mic_ok, R"("elapsed_sec": 2, )"), false},
      {state(mic_ok, R"("folder": null, "last_error": null, )"), true},
      {state(mic_ok, R"("started_at": "soon", )"), false},
      {"{\"status\": \"idle\", " + mic_ok + ", " + sys + ", " + tail + "}", false},  // no elapsed_sec
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppState::parse(c.text).has_value(), c.valid) << c.text;
  }
  auto s = AppState::parse(state(R"("mic": {"device": "M", "level_ok": true})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mic.level, 0.0F);
  EXPECT_EQ(s->status, "busy");  // free text for readers
}

TEST_F(RecordsTest, StateLoadOfMissingOrBrokenFileGivesNothing) {
  // First the file is missing, then it holds an unterminated object. Both give nothing, unlike
  // Settings::load(), which falls back to defaults.
  EXPECT_FALSE(AppState::load());
  write_file(state_file(), "{");
  EXPECT_FALSE(AppState::load());
}

// ---- Meta ----

Meta sample_meta() {
  // The mic and system track names are not set here; the "mic.wav" and "system.wav" in the
  // expected text are the defaults of a new Meta. Tests that need another shape change their own
  // copy.
  Meta m;
  m.status = RecordingStatus::done;
  m.started_at = at(9, 5, 12, 345'678'000, 3600);
  m.duration_sec = 65;
  m.sample_rate = 48000;
  m.tracks.mixed = "mixed.m4a";
  m.devices = MetaDevices{"USB Mic", "Speakers", {{12, "AirPods"}, {40, "USB Mic"}}};
  m.dropped = DroppedAudio{0, 1000};
  m.warnings = {"audio_dropped"};
  return m;
}

TEST_F(RecordsTest, MetaIsWrittenExactly) {
  // The text fixes key order, indentation and the six fraction digits of 345,678,000 ns. "dropped"
  // is written with both members although mic_ms is 0: one non-zero count is enough.
  EXPECT_EQ(sample_meta().to_record(),
            "{\n"
            "  \"status\": \"done\",\n"
            "  \"started_at\": \"2025-03-07T09:05:12.345678+01:00\",\n"
            "  \"duration_sec\": 65,\n"
            "  \"sample_rate\": 48000,\n"
            "  \"tracks\": {\n"
            "    \"mic\": \"mic.wav\",\n"
            "    \"system\": \"system.wav\",\n"
            "    \"mixed\": \"mixed.m4a\"\n"
            "  },\n"
            "  \"devices\": {\n"
            "    \"mic\": \"USB Mic\",\n"
            "    \"system\": \"Speakers\",\n"
            "    \"switches\": [\n"
            "      {\n"
            "        \"at_sec\": 12,\n"
            "        \"device\": \"AirPods\"\n"
            "      },\n"
            "      {\n"
            "        \"at_sec\": 40,\n"
            "        \"device\": \"USB Mic\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"dropped\": {\n"
            "    \"mic_ms\": 0,\n"
            "    \"system_ms\": 1000\n"
            "  },\n"
            "  \"warnings\": [\n"
            "    \"audio_dropped\"\n"
            "  ]\n"
            "}");
}

TEST_F(RecordsTest, MetaOmitsEmptyDroppedAndMixedButAlwaysWritesListsAndRoundTrips) {
  Meta m = sample_meta();
  m.tracks.mixed.reset();
  m.devices.switches.clear();
  m.dropped = {};
  // Needed for the search below as well: the sample's warning "audio_dropped" contains "dropped"
  // and would be found even with the "dropped" object left out.
  m.warnings.clear();
  const std::string text = m.to_record();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_EQ(text.find("mixed"), std::string::npos);
  EXPECT_NE(text.find("\"switches\": []"), std::string::npos);
  EXPECT_NE(text.find("\"warnings\": []"), std::string::npos);

  const fs::path folder = data_dir() / "rec";
  fs::create_directories(folder);
  ASSERT_TRUE(m.save(folder).ok());
  testing::ScopedTimeZone tz("CET-1");
  EXPECT_EQ(Meta::load(folder), m);
  // Saving into the same folder again must replace the earlier record completely, including the
  // fields that were left out of it.
  ASSERT_TRUE(sample_meta().save(folder).ok());
  EXPECT_EQ(Meta::load(folder), sample_meta());
}

TEST_F(RecordsTest, MetaReadingRules) {
  // Ends with a comma so that a "devices" object can follow directly. The "no devices" case cuts
  // that comma off again, so that it fails for the absent key and not for broken JSON.
  const std::string base_head =
      R"({"status": "recording", "started_at": "2025-03-07T09:05:12Z", "duration_sec": 0, "sample_rate": 48000,)"
      R"( "tracks": {"mic": "mic.wav", "system": "system.wav"},)";
  const std::string devices = R"( "devices": {"mic": "M", "system": "S"})";
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  };
  // The altered records are spliced from base_head: the status case swaps the opening up to and
  // including "recording", the sample rate case the five characters "48000". 4294967296 is 2^32,
  // one more than 32 unsigned bits can hold. Zero counts in "dropped" are readable although
  // to_record() leaves such an object out.
  const Case cases[] = {
      {"minimal", base_head + devices + "}", true},
      {"no devices", base_head.substr(0, base_head.size() - 1) + "}", false},
      {"unknown status",
       R"({"status": "paused")" + base_head.substr(std::string(R"({"status": "recording")").size()) + devices + "}",
       false},
      {"dropped zeros", base_head + devices + R"(, "dropped": {"mic_ms": 0, "system_ms": 0})" + "}", true},
      {"dropped partial", base_head + devices + R"(, "dropped": {"system_ms": 5})" + "}", true},
      {"dropped null", base_head + devices + R"(, "dropped": null)" + "}", false},
      {"switch without device",
       base_head + R"( "devices": {"mic": "M", "system": "S", "switches": [{"at_sec": 1}]})" + "}", false},
      {"warning not text", base_head + devices + R"(, "warnings": [1])" + "}", false},
      {"sample rate too wide",
       base_head.substr(0, base_head.find("48000")) + "4294967296" + base_head.substr(base_head.find("48000") + 5) +
           devices + "}",
       false},
      {"unknown key", base_head + devices + R"(, "note": {"x": 1})" + "}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Meta::parse(c.text).has_value(), c.valid) << c.name << ": " << c.text;
  }
  auto m = Meta::parse(base_head + devices + R"(, "dropped": {"system_ms": 5})" + "}");
  ASSERT_TRUE(m);
  // The count that is absent reads as 0, and the lists that are absent read as empty, so older or
  // shorter records need no special handling by callers.
  EXPECT_EQ(m->dropped, (DroppedAudio{0, 5}));
  EXPECT_TRUE(m->warnings.empty());
  EXPECT_TRUE(m->devices.switches.empty());
}

TEST(MetaMixedStatus, DependsOnTheFileAndTheExactWarning) {
  struct Case {
    bool mixed;
    std::vector<std::string> warnings;
    const char* status;
  };
  // A file name decides first: with one set the status is "saved" even beside the failure warning.
  // Without it, some warning must equal "mixed_file_failed" as a whole; the same words followed by
  // a detail count as "not_created".
  const Case cases[] = {
      {true, {"mixed_file_failed"}, "saved"},
      {true, {}, "saved"},
      {false, {"audio_dropped", "mixed_file_failed"}, "failed"},
      {false, {"mixed_file_failed: ffmpeg exited with 1"}, "not_created"},
      {false, {}, "not_created"},
  };
  for (const auto& c : cases) {
    Meta m;
    if (c.mixed) m.tracks.mixed = "mixed.m4a";
    m.warnings = c.warnings;
    EXPECT_EQ(m.mixed_status(), c.status);
  }
}

// nlohmann::json keeps object keys sorted, so the order differs from that of to_record(). Here
// "dropped" is present even when both counts are 0, and the folder comes from the caller because
// Meta does not hold it.
TEST(MetaResult, HasTheStopSummaryKeysInSortedOrder) {
  Meta m = sample_meta();
  m.dropped = {};
  EXPECT_EQ(m.result("/home/ann/tesk/recordings/2025-03-07-0905").dump(),
            R"({"dropped":{"mic_ms":0,"system_ms":0},"duration_sec":65,)"
            R"("folder":"/home/ann/tesk/recordings/2025-03-07-0905","mixed_status":"saved","status":"done",)"
            R"("tracks":{"mic":"mic.wav","mixed":"mixed.m4a","system":"system.wav"},"warnings":["audio_dropped"]})");
}

}  // namespace
}  // namespace tesk

/*
 * Pins the exact text that level_meter and status_line produce, so a change to the meter's scale,
 * the layouts or the way names shrink shows up here. The meter is checked alone, then the full
 * line with no width limit. A sweep over widths, names and states checks properties that hold
 * whatever layout is chosen, and the last test takes one state down through ever narrower layouts
 * and compares whole strings. States start from AppState::idle, which recording_state turns into a
 * recording with known levels.
 */
#include "shell/status_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "data_store/messages.h"
#include "shell/text_columns.h"

namespace tesk::shell {
namespace {

TEST(LevelMeter, DecibelScaleClampedAtBothEnds) {
  struct Case {
    float level;
    const char* meter;
  };
  // The lit count is the distance above -60 dB over 60, times the cells, rounded up: 0.3 is about
  // -10.5 dB, so 49.5 / 60 * 10 = 8.3 lights 9. 0.0316 is a hair under -30 dB and gives 5, while
  // 0.0317 would already give 6.
  const Case cases[] = {
      {0.0F, "[----------]"},
      {-0.5F, "[----------]"},
      {std::numeric_limits<float>::quiet_NaN(), "[----------]"},
      {std::numeric_limits<float>::infinity(), "[##########]"},
      {0.0009F, "[----------]"},  // below -60 dBFS
      {0.0011F, "[#---------]"},  // just above -60 dBFS shows as present
      {0.0316F, "[#####-----]"},  // -30 dBFS
      {0.3F, "[#########-]"},     // -10.5 dBFS
      {1.0F, "[##########]"},
      {1.7F, "[##########]"},
  };
  for (const auto& c : cases) EXPECT_EQ(level_meter(c.level), c.meter) << c.level;
}

TEST(StatusLine, ShowsTimeOnlyWhileRecordingAndMarksASilentMicrophone) {
  EXPECT_EQ(status_line(std::nullopt), "waiting for tesk-core...");

  AppState idle = AppState::idle("Built-in Microphone", "Built-in Speakers");
  EXPECT_EQ(status_line(idle), "idle | mic Built-in Microphone [----------] | system Built-in Speakers [----------]");

  AppState recording = idle;
  recording.status = "recording";
  // Only the presence of a start time matters to the line; the text comes from elapsed_sec, 65
  // giving 1:05, so the current clock cannot change the result.
  recording.started_at = DateTime::now_local();
  recording.elapsed_sec = 65;
  recording.mic.level_ok = false;
  recording.system.level = 1.0F;
  EXPECT_EQ(status_line(recording),
            "recording 1:05 | mic Built-in Microphone [SILENT] [----------] | system Built-in Speakers [##########]");
}

// The silent mark follows level_ok alone, so a silent state here still has a lit microphone meter.
// The two levels differ so that swapped meters would be noticed.
AppState recording_state(std::string mic, std::string system, std::uint64_t elapsed, bool silent) {
  AppState s = AppState::idle(std::move(mic), std::move(system));
  s.status = "recording";
  s.started_at = DateTime::now_local();
  s.elapsed_sec = elapsed;
  s.mic.level_ok = !silent;
  s.mic.level = 0.3F;      // [#########-], narrow [#####]
  s.system.level = 0.03F;  // [#####-----], narrow [###--]
  return s;
}

// The meters in a line, in order of appearance.
std::vector<std::string> meters_in(const std::string& line) {
  // Accepts only # and - between the brackets, so "[SILENT]" is not taken for a meter. It must
  // outlive the iterators, which keep a pointer to it.
  static const std::regex kMeter(R"(\[[#-]{5}\]|\[[#-]{10}\])");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), kMeter); it != std::sregex_iterator(); ++it)
    found.push_back(it->str());
  return found;
}

TEST(StatusLine, FitsTheWidthAndKeepsBothMeters) {
  struct Names {
    const char* what;
    const char* mic;
    const char* system;
  };
  // The accented names include a letter followed by a combining mark, and the wide ones have
  // characters two columns across, so counting bytes or code points instead of columns gives
  // different widths.
  const Names names[] = {
      {"short", "Mic", "Speakers"},
      {"usual", "Built-in Microphone", "Test Speakers"},
      {"long", "USB Audio Device Analog Stereo Microphone Input Of The Conference Room",
       "Monitor of Built-in Audio Analog Stereo Output Speakers And Headphones"},
      {"accented", "Micr\u00f3fono \u00abe\u0301\u00f1and\u00fa\u00bb \u2013 Est\u00fadio \u00c7edilla",
       "Haut-parleurs int\u00e9gr\u00e9s \u2014 \u00c9coute de la pi\u00e8ce"},
      {"wide", "\u5185\u7f6e\u9ea6\u514b\u98ce USB \u97f3\u9891\u8bbe\u5907\u8f93\u5165",
       "\u626c\u58f0\u5668 \U0001F3A7 \u8033\u673a\u8f93\u51fa\u8bbe\u5907"},
  };
  struct Shown {
    const char* what;
    AppState (*make)(const Names&);
  };
  const Shown states[] = {
      {"idle", [](const Names& n) { return AppState::idle(n.mic, n.system); }},
      {"recording, silent", [](const Names& n) { return recording_state(n.mic, n.system, 65, true); }},
      {"recording for hours", [](const Names& n) { return recording_state(n.mic, n.system, 45296, false); }},
      {"stopping",
       [](const Names& n) {
         AppState s = recording_state(n.mic, n.system, 3, false);
         s.status = "stopping";
         return s;
       }},
  };
  for (const std::size_t width : {40U, 60U, 80U, 120U, 200U}) {
    for (const auto& n : names) {
      for (const auto& st : states) {
        const AppState state = st.make(n);
        const std::string line = status_line(state, width);
        SCOPED_TRACE(std::to_string(width) + " columns, " + n.what + " names, " + st.what + ": " + line);
        EXPECT_LE(text_columns(line), width);
        EXPECT_TRUE(utf8::is_valid(line));
        // Both meters, the microphone's first, each showing its own level.
        const auto meters = meters_in(line);
        ASSERT_EQ(meters.size(), 2U);
        // Without its brackets a meter is 10 or 5 long. The second meter is rebuilt with the first
        // one's count, so both must have narrowed together.
        const int cells = static_cast<int>(meters[0].size()) - 2;
        EXPECT_EQ(meters[0], level_meter(state.mic.level, cells));
        EXPECT_EQ(meters[1], level_meter(state.system.level, cells));
        // A name is shown whole, shortened with an ellipsis, or not at all.
        const std::string full = status_line(state);
        if (text_columns(full) <= width) {
          EXPECT_EQ(line, full);
        }
        if (!state.mic.level_ok) {
          EXPECT_TRUE(line.find("[SILENT]") != std::string::npos || line.find("mic!") != std::string::npos);
        }
        if (state.started_at) {
          // No layout drops the time, so it must be found at each width.
          EXPECT_NE(line.find(format_elapsed(state.elapsed_sec)), std::string::npos);
        }
      }
    }
  }
}

TEST(StatusLine, GivesUpPartsInAFixedOrder) {
  const AppState s = recording_state("Built-in Microphone", "Built-in Speakers", 65, true);
  struct Case {
    std::size_t width;
    const char* line;
  };
  // Without names the "sys" layout takes 63 columns, and the names are 19 and 17. At 98 that
  // leaves 35, so the 17 stays whole and the microphone gets 18; at 92 the 29 left split into 15
  // and 14. At 77 only 14 remain, too few for two names of at least 8, so the system name goes.
  const Case cases[] = {
      {200, "recording 1:05 | mic Built-in Microphone [SILENT] [#########-] | system Built-in Speakers [#####-----]"},
      {100, "recording 1:05 | mic Built-in Microphone [SILENT] [#########-] | sys Built-in Speakers [#####-----]"},
      // The longer name first, then both alike.
      {98, "recording 1:05 | mic Built-in Micropho\u2026 [SILENT] [#########-] | sys Built-in Speakers [#####-----]"},
      {92, "recording 1:05 | mic Built-in Micro\u2026 [SILENT] [#########-] | sys Built-in Spea\u2026 [#####-----]"},
      // The system name goes, then the microphone's.
      {77, "recording 1:05 | mic Built-in Micro\u2026 [SILENT] [#########-] | sys [#####-----]"},
      {68, "recording 1:05 | mic Built\u2026 [SILENT] [#########-] | sys [#####-----]"},
      {62, "recording 1:05 | mic [SILENT] [#########-] | sys [#####-----]"},
      // Plain separators, no status word beside the time, narrow meters, a short mark.
      {59, "recording 1:05 mic [SILENT] [#########-] sys [#####-----]"},
      {47, "1:05 mic [SILENT] [#########-] sys [#####-----]"},
      {38, "1:05 mic [SILENT] [#####] sys [###--]"},
      {30, "1:05 mic! [#####] sys [###--]"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(s, c.width), c.line) << c.width;

  // Without a time the status word stays until the meters have narrowed.
  AppState idle = AppState::idle("Built-in Microphone", "Built-in Speakers");
  EXPECT_EQ(status_line(idle, 39), "idle mic [----------] sys [----------]");
  idle.status = "stopping";
  // Same width, longer word: with ten-cell meters "stopping" needs 42 columns against 38 for
  // "idle", so the meters narrow before the word goes.
  EXPECT_EQ(status_line(idle, 39), "stopping mic [-----] sys [-----]");
  EXPECT_EQ(status_line(idle, 25), "mic [-----] sys [-----]");
  // Narrower than that the bare line stays whole, both meters in it.
  EXPECT_EQ(status_line(idle, 10), "mic [-----] sys [-----]");
  EXPECT_EQ(status_line(std::nullopt, 10), "waiting fo");
}

}  // namespace
}  // namespace tesk::shell

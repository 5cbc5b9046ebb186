#include "shell/status_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesk::shell {
namespace {

TEST(LevelMeter, DecibelScaleClampedAtBothEnds) {
  struct Case {
    float level;
    const char* meter;
  };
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
  recording.started_at = DateTime::now_local();
  recording.elapsed_sec = 65;
  recording.mic.level_ok = false;
  recording.system.level = 1.0F;
  EXPECT_EQ(status_line(recording),
            "recording 1:05 | mic Built-in Microphone [SILENT] [----------] | system Built-in Speakers [##########]");
}

}  // namespace
}  // namespace tesk::shell

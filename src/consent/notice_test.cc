#include "consent/notice.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace tesk::consent {
namespace {

TEST(RequireNotice, AcceptsOnlyAValidRecordOfTheCurrentVersion) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    bool accepted;
  };
  const Case cases[] = {
      {"accepted", R"({"accepted_at": "2025-03-07T09:05:12+01:00", "version": 1})", true},
      {"extra key", R"({"accepted_at": "2025-03-07T09:05:12Z", "version": 1, "by": "ann"})", true},
      {"space separator", R"({"version": 1, "accepted_at": "2025-03-07 09:05:12Z"})", true},
      {"version 2", R"({"accepted_at": "2025-03-07T09:05:12+01:00", "version": 2})", false},
      {"version 0", R"({"accepted_at": "2025-03-07T09:05:12+01:00", "version": 0})", false},
      {"no accepted_at", R"({"version": 1})", false},
      {"accepted_at not a date", R"({"accepted_at": "yesterday", "version": 1})", false},
      {"accepted_at a number", R"({"accepted_at": 1741334712, "version": 1})", false},
      {"version as text", R"({"accepted_at": "2025-03-07T09:05:12Z", "version": "1"})", false},
      {"version too wide", R"({"accepted_at": "2025-03-07T09:05:12Z", "version": 4294967297})", false},
      {"duplicate version", R"({"accepted_at": "2025-03-07T09:05:12Z", "version": 1, "version": 1})", false},
      {"trailing text", R"({"accepted_at": "2025-03-07T09:05:12Z", "version": 1} ok)", false},
      {"not an object", R"([1])", false},
      {"empty", "", false},
      {"missing", nullptr, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto path = dir.path() / "consent-notice.json";
    if (c.content != nullptr) testing::write_file(path, c.content);
    Status s = require_notice(path);
    EXPECT_EQ(s.ok(), c.accepted) << c.name;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), kNotAcceptedMessage) << c.name;
    }
  }
}

}  // namespace
}  // namespace tesk::consent

/*
 * Checks both sides of the stored acceptance: which file contents require_notice lets through, and
 * what accept_notice leaves on disk. The first test writes records by hand in temporary
 * directories. The others work on the data directory itself, covering a fresh start, the
 * replacement of an outdated record and a directory that cannot be created.
 */
#include "consent/notice.h"

#include <gtest/gtest.h>

#include "data_store/paths.h"
#include "testing/temp_dir.h"

namespace tesk::consent {
namespace {

TEST(RequireNotice, AcceptsOnlyAValidRecordOfTheCurrentVersion) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file at all
    bool accepted;
  };
  // Unknown keys are tolerated, but a repeated key or text after the object is refused. The wide
  // version 4294967297 is 2^32 + 1: cut to 32 bits it would become 1, the current version, so it
  // has to be refused and not truncated.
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
    // A new directory for each case, so the "missing" case cannot find a file left by an earlier
    // one.
    testing::TempDir dir;
    const auto path = dir.path() / "consent-notice.json";
    if (c.content != nullptr) testing::write_file(path, c.content);
    Status s = require_notice(path);
    EXPECT_EQ(s.ok(), c.accepted) << c.name;
    if (!s.ok()) {
      // The message is the same for each cause, from a missing file to a wrong version.
      EXPECT_EQ(s.error().message(), "recording notice not accepted. Run tesk-shell and accept it first.") << c.name;
    }
  }
}

class AcceptNotice : public testing::HomeTest {};

TEST_F(AcceptNotice, WritesAPrivateRecordThatTheCheckAccepts) {
  // A fresh home, and one whose earlier record is refused and readable by others.
  for (const bool earlier_record : {false, true}) {
    SCOPED_TRACE(earlier_record);
    // The first round leaves an accepted record behind, which would defeat the refusal expected
    // below.
    std::filesystem::remove_all(data_dir());
    if (earlier_record) {
      std::filesystem::create_directories(data_dir());
      testing::write_file(consent_notice_file(), R"({"accepted_at": "2025-03-07T09:05:12Z", "version": 0})");
      // Readable by others on purpose: the mode check below then shows that the new record does
      // not inherit the mode of the one it replaces.
      std::filesystem::permissions(consent_notice_file(), std::filesystem::perms(0644));
    }
    // Without this, the success after accept_notice could come from an earlier record.
    ASSERT_FALSE(require_notice(consent_notice_file()).ok());

    const auto before = DateTime::now_local().instant();
    ASSERT_TRUE(accept_notice(consent_notice_file()).ok());
    const auto after = DateTime::now_local().instant();

    EXPECT_TRUE(require_notice(consent_notice_file()).ok());
    EXPECT_EQ(testing::mode_of(consent_notice_file()), 0600U);
    EXPECT_EQ(testing::mode_of(data_dir()), 0700U);
    // The atomic replacement must not leave a temporary file beside the record.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "consent-notice.tmp"));
    const auto acceptance = Acceptance::parse(testing::read_file(consent_notice_file()));
    ASSERT_TRUE(acceptance.has_value());
    EXPECT_EQ(acceptance->version, kNoticeVersion);
    // A second of slack on each side keeps the check independent of whether fractions of a second
    // survive the text form.
    EXPECT_GE(acceptance->accepted_at.instant(), before - std::chrono::seconds(1));
    EXPECT_LE(acceptance->accepted_at.instant(), after + std::chrono::seconds(1));
  }
}

TEST_F(AcceptNotice, ReportsADataDirectoryThatCannotBeCreated) {
  // A regular file at that path makes creating the directory fail whatever rights the test runs
  // with.
  testing::write_file(data_dir(), "a file where the data directory belongs");
  const Status s = accept_notice(consent_notice_file());
  ASSERT_FALSE(s.ok());
  // Only the presence of a message is checked, so the test does not depend on its wording.
  EXPECT_FALSE(s.error().message().empty());
}

}  // namespace
}  // namespace tesk::consent

#pragma once
// Test helpers: a temporary directory removed at the end of the test, and a fixture that
// points HOME at one so the data directory lives inside it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tesk::testing {

class TempDir {
 public:
  // A new folder in the system's temporary directory, or in `base`.
  TempDir();
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets HOME to a fresh temporary directory for the duration of each test.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }
  [[nodiscard]] std::filesystem::path data_dir() const { return home_.path() / "tesk"; }

 private:
  TempDir home_;
  std::string saved_home_;
  bool had_home_ = false;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Permission bits of a path (following symbolic links).
unsigned mode_of(const std::filesystem::path& p);

}  // namespace tesk::testing

namespace tesk::testing {

// Sets the process time zone (a POSIX TZ string such as "CET-1") for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

}  // namespace tesk::testing

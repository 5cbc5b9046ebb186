#include "log/trim_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using tesk::testing::read_file;
using tesk::testing::TempDir;
using tesk::testing::write_file;

constexpr std::uint64_t kLimit = 1048576;
constexpr std::uint64_t kKeep = 524288;

// `count` numbered lines of exactly `width` bytes (line feed included), numbers from `first`.
std::string lines(int count, std::size_t width, int first = 0) {
  std::string out;
  out.reserve(static_cast<std::size_t>(count) * width);
  for (int i = first; i < first + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, '.');
    out += line;
    out += '\n';
  }
  return out;
}

enum class Entry { file, symlink_to_file, directory, missing };

struct TrimCase {
  const char* name;
  Entry entry;
  std::string before;  // the file's content (for a symlink: its target's)
  std::uint64_t limit;
  std::uint64_t keep;
  std::string after;
};

std::vector<TrimCase> trim_cases() {
  return {
      // 3000000 bytes: the tail starts 12 bytes into line 24757, so lines 24758..29999 remain.
      {"3 MB of 100-byte lines keeps the last whole lines within keep", Entry::file, lines(30000, 100), kLimit, kKeep,
       lines(5242, 100, 24758)},
      {"exactly the limit is left alone", Entry::file, lines(10485, 100) + std::string(76, 'x'), kLimit, kKeep,
       lines(10485, 100) + std::string(76, 'x')},
      // 1048577 bytes: the tail starts at 524289, inside line 5242.
      {"one byte over the limit is trimmed", Entry::file, lines(10485, 100) + std::string(76, 'x') + "\n", kLimit,
       kKeep, lines(10485 - 5243, 100, 5243) + std::string(76, 'x') + "\n"},
      {"a tail without a line feed leaves the file empty", Entry::file, lines(5000, 100) + std::string(600000, 'x'),
       kLimit, kKeep, ""},
      {"a line feed only as the last byte leaves the file empty", Entry::file, std::string(2000, 'x') + "\n", 1000, 500,
       ""},
      // The tail begins exactly at a line start; its first line is dropped all the same.
      {"a tail starting on a line boundary loses its first line", Entry::file, lines(11, 100), 1000, 500,
       lines(4, 100, 7)},
      {"a file smaller than keep is read from its start", Entry::file, lines(5, 100), 100, 1000, lines(4, 100, 1)},
      {"a symbolic link is followed to the log it names", Entry::symlink_to_file, lines(30000, 100), kLimit, kKeep,
       lines(5242, 100, 24758)},
      {"a directory is left alone", Entry::directory, "", 0, 0, ""},
      {"a missing file is not created", Entry::missing, "", 0, 0, ""},
  };
}

TEST(TrimLog, TrimsOnlyRegularFilesAboveTheLimit) {
  for (const TrimCase& c : trim_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "tesk.log";
    const fs::path target = dir.path() / "elsewhere.log";
    switch (c.entry) {
      case Entry::file: write_file(log, c.before); break;
      case Entry::symlink_to_file:
        write_file(target, c.before);
        fs::create_symlink(target, log);
        break;
      case Entry::directory:
        fs::create_directory(log);
        write_file(log / "inside", "kept");
        break;
      case Entry::missing: break;
    }

    Status s = trim_log(log, c.limit, c.keep);
    ASSERT_TRUE(s.ok()) << s.error().chain();

    switch (c.entry) {
      case Entry::file:
        // Compared by size first: a mismatch of megabytes would otherwise flood the output.
        ASSERT_EQ(fs::file_size(log), c.after.size());
        EXPECT_TRUE(read_file(log) == c.after);
        break;
      case Entry::symlink_to_file:
        EXPECT_TRUE(fs::is_symlink(log));
        ASSERT_EQ(fs::file_size(target), c.after.size());
        EXPECT_TRUE(read_file(target) == c.after);
        break;
      case Entry::directory:
        EXPECT_TRUE(fs::is_directory(log));
        EXPECT_EQ(read_file(log / "inside"), "kept");
        break;
      case Entry::missing: EXPECT_FALSE(fs::exists(fs::symlink_status(log))); break;
    }
  }
}

// A log that cannot be opened for writing reports the error and keeps its content. Root may open
// any file, so as root the call runs in a child that has given up its privileges.
TEST(TrimLog, UnwritableLogReportsErrorAndStaysIntact) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path log = dir.path() / "tesk.log";
  const std::string before = lines(30, 100);
  write_file(log, before);
  fs::permissions(log, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  if (geteuid() == 0) {
    EXPECT_EXIT(
        {
          if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
          _exit(trim_log(log, 1000, 500).ok() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_FALSE(trim_log(log, 1000, 500).ok());
  }
  EXPECT_EQ(read_file(log), before);
}

}  // namespace
}  // namespace tesk

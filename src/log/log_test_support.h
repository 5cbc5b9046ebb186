#pragma once
// Helpers for the log tests: splitting written log text into lines and checking their time stamps,
// and setting an environment variable for one scope.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::log::testing {

// The lines of `text` with the leading time stamp and its separating space removed. A line
// without a well-formed UTC stamp, or text not ending in a line feed, fails the current test.
inline std::vector<std::string> lines_without_time(std::string_view text) {
  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  std::vector<std::string> out;
  if (!text.empty()) {
    EXPECT_EQ(text.back(), '\n') << "log text does not end with a line feed";
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    std::string line(text.substr(pos, lf - pos));
    std::smatch m;
    if (std::regex_search(line, m, kStamp)) {
      out.push_back(line.substr(static_cast<std::size_t>(m.length(0))));
    } else {
      ADD_FAILURE() << "line without a time stamp: " << line;
      out.push_back(line);
    }
    pos = lf + 1;
  }
  return out;
}

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tesk::log::testing

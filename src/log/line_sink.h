#pragma once
// The log's destinations: spdlog sinks that render each record with LineFormatter and hand the
// whole line to one write(2) loop under the sink's mutex, so lines from several threads never
// interleave. Nothing is buffered; a failed write is dropped silently.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/file_util.h"
#include "log/log.h"

namespace tesk::log {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Writes to `fd`, which stays open and is not owned.
  LineSink(int fd, bool colour);
  // Writes to `fd` and closes it when destroyed.
  LineSink(file::UniqueFd fd, bool colour);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  // The line layout is fixed: spdlog::set_pattern() and friends must not replace it.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  file::UniqueFd owned_;
  int fd_;
  bool colour_;
};

// The log file: an open descriptor, DEBUG and above, never coloured.
std::shared_ptr<LineSink> make_file_sink(file::UniqueFd fd);
// Standard output (or `fd` in its place): INFO and above, ANSI colour on the level column when
// `colour` is set.
std::shared_ptr<LineSink> make_stdout_sink(int fd, bool colour);

// Colour on standard output unless NO_COLOR is set to a non-empty value; whether standard output
// is a terminal does not matter.
bool colour_from_env();

}  // namespace tesk::log

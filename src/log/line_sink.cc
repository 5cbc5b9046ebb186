/*
 * Turns a log record into bytes on a file descriptor. The base class takes the sink's mutex and
 * calls sink_it_(), which renders the line, adds colour codes if wanted and passes the result to
 * file::write_all(). The two factory functions fix the level of each destination, which Logger
 * later reads to decide what to let through.
 */
#include "log/line_sink.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "log/line_format.h"

namespace tesk::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view colour_code(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";  // magenta
    case spdlog::level::debug: return "\x1b[34m";  // blue
    case spdlog::level::info: return "\x1b[32m";   // green
    case spdlog::level::warn: return "\x1b[33m";   // yellow
    default: return "\x1b[31m";                    // red: err and critical
  }
}

}  // namespace

// `owned_` stays empty here, so destroying the sink leaves the caller's descriptor open.
LineSink::LineSink(int fd, bool colour) : base_sink(std::make_unique<LineFormatter>()), fd_(fd), colour_(colour) {}

// `fd_` is read from `owned_` after the move, which works because the class declares `owned_`
// first; swapping the two members would read an unset handle.
LineSink::LineSink(file::UniqueFd fd, bool colour)
    : base_sink(std::make_unique<LineFormatter>()), owned_(std::move(fd)), fd_(owned_.get()), colour_(colour) {}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
  Buffer line;
  formatter_->format(msg, line);
  std::string_view text(line.data(), line.size());
  // An empty or reversed range means there is nothing to colour, so the line goes out as rendered.
  if (!colour_ || msg.color_range_end <= msg.color_range_start) {
    (void)file::write_all(fd_, text);
    return;
  }
  // Rebuilt with the codes around the level column so the line still goes out in one write.
  Buffer coloured;
  append(coloured, text.substr(0, msg.color_range_start));
  append(coloured, colour_code(msg.level));
  append(coloured, text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
  append(coloured, kReset);
  append(coloured, text.substr(msg.color_range_end));
  (void)file::write_all(fd_, std::string_view(coloured.data(), coloured.size()));
}

std::shared_ptr<LineSink> make_file_sink(file::UniqueFd fd) {
  auto sink = std::make_shared<LineSink>(std::move(fd), false);
  sink->set_level(spdlog::level::debug);
  return sink;
}

std::shared_ptr<LineSink> make_stdout_sink(int fd, bool colour) {
  auto sink = std::make_shared<LineSink>(fd, colour);
  sink->set_level(spdlog::level::info);
  return sink;
}

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

}  // namespace tesk::log

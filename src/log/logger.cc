/*
 * Builds one record per event and offers it to a set of spdlog sinks. The constructor derives the
 * most verbose accepted level from the sinks, and emit() uses it to reject an event before any
 * formatting. make_core_logger() picks the single sink of the core: the log file, or standard
 * output if the file cannot be opened.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "base/file_util.h"
#include "log/line_format.h"
#include "log/line_sink.h"

namespace tesk::log {
namespace {

// Ours run from Error (0) to Trace (4); a sink that is off counts as -1.
int to_ours(spdlog::level::level_enum level) {
  const auto ours = from_spdlog(level);
  return ours ? static_cast<int>(*ours) : -1;
}

TimePoint now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return kUnknownTime;
  using namespace std::chrono;
  return TimePoint(duration_cast<TimePoint::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

Logger::Logger(std::vector<spdlog::sink_ptr> sinks) : sinks_(std::move(sinks)) {
  // Levels are read once, so a later set_level() on a sink does not move this maximum. With sinks
  // at debug (3) and info (2) it becomes 3.
  for (const auto& s : sinks_) max_level_ = std::max(max_level_, to_ours(s->level()));
}

std::optional<Level> Logger::max_level() const {
  if (max_level_ < 0) return std::nullopt;
  return static_cast<Level>(max_level_);
}

void Logger::emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const {
  if (!enabled(level)) return;
  const int saved_errno = errno;
  Buffer payload;
  append_event(payload, message, fields);
  // The record only borrows `target` and `payload`, so both must live until the last sink has
  // returned.
  const spdlog::details::log_msg msg(now(), spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level), spdlog::string_view_t(payload.data(), payload.size()));
  for (const auto& s : sinks_) {
    // Calling a sink directly skips the filtering a spdlog logger would do, so the sink's level
    // has to be asked here.
    if (s->should_log(msg.level)) s->log(msg);
  }
  errno = saved_errno;
}

std::unique_ptr<Logger> make_core_logger(const std::filesystem::path& log_file, int stdout_fd) {
  auto fd = file::open(log_file, O_WRONLY | O_APPEND | O_CREAT, 0600);
  spdlog::sink_ptr sink;
  if (fd) {
    sink = make_file_sink(std::move(*fd));
  } else {
    sink = make_stdout_sink(stdout_fd, colour_from_env());
  }
  return std::make_unique<Logger>(std::vector<spdlog::sink_ptr>{std::move(sink)});
}

}  // namespace tesk::log

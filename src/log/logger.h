#pragma once
// A logger over a set of spdlog sinks. The process-wide log is one Logger installed with
// install(); tests build their own over a file or a pipe and inspect what it writes.

#include <spdlog/common.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/log.h"

namespace tesk::log {

class Logger {
 public:
  // Each sink keeps its own level filter and renders the whole line itself (LineSink).
  explicit Logger(std::vector<spdlog::sink_ptr> sinks);

  // The most verbose level any sink accepts; empty when none accepts anything.
  [[nodiscard]] std::optional<Level> max_level() const;
  [[nodiscard]] bool enabled(Level level) const { return static_cast<int>(level) <= max_level_; }

  // Writes one event, stamped with the current UTC time, to every sink whose level admits it.
  // Thread-safe; leaves errno as it was.
  void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) const;

  [[nodiscard]] const std::vector<spdlog::sink_ptr>& sinks() const { return sinks_; }

 private:
  std::vector<spdlog::sink_ptr> sinks_;
  int max_level_ = -1;
};

// The core's logger: appends to `log_file` at DEBUG and above when it can be opened for appending
// (O_WRONLY | O_APPEND | O_CREAT, mode 0600); otherwise writes to `stdout_fd` at INFO and above,
// coloured as colour_from_env() says.
std::unique_ptr<Logger> make_core_logger(const std::filesystem::path& log_file, int stdout_fd = STDOUT_FILENO);

// Makes `logger` the process-wide one for the rest of the process, and routes spdlog's default
// logger (the generic facade that libraries log through, target "spdlog") into the same sinks and
// level. Fails, dropping `logger`, when one is already installed.
Status install(std::unique_ptr<Logger> logger);

}  // namespace tesk::log

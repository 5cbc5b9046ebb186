/*
 * Keeps the one process-wide Logger behind an atomic pointer and forwards events to it. install()
 * publishes the pointer, points spdlog's default logger at the same sinks, and only then raises
 * detail::max_level, the gate that emit() checks first.
 */
#include "log/log.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "log/line_format.h"
#include "log/logger.h"

namespace tesk::log {
namespace {

// The installed logger. Never destroyed: threads may still emit while the process exits.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

Status install(std::unique_ptr<Logger> logger) {
  if (!logger) return Error::invalid_input("no logger to install");
  Logger* expected = nullptr;
  // Of several concurrent callers just one can swap out the null pointer. The others return with
  // `logger` still owning its object, which is then freed; that is why release() comes only after
  // success.
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return Error("a global logger has already been installed");
  }
  Logger* installed = logger.release();
  const int max = installed->max_level() ? static_cast<int>(*installed->max_level()) : -1;

  auto facade = std::make_shared<spdlog::logger>("spdlog", installed->sinks().begin(), installed->sinks().end());
  facade->set_level(max < 0 ? spdlog::level::off : to_spdlog(static_cast<Level>(max)));
  spdlog::set_default_logger(std::move(facade));

  detail::max_level.store(max, std::memory_order_release);
  return {};
}

Status install(const std::filesystem::path& log_file) {
  // Checked before make_core_logger() so that a late call does not create or open the file. The
  // exchange in the other overload still decides a race.
  if (g_logger.load(std::memory_order_acquire) != nullptr) {
    return Error("a global logger has already been installed");
  }
  return install(make_core_logger(log_file));
}

void install_or_die(const std::filesystem::path& log_file) {
  if (Status s = install(log_file); !s) {
    std::fprintf(stderr, "Unable to install global subscriber: %s\n", s.error().message().c_str());
    std::exit(101);
  }
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level)) return;
  if (const Logger* l = g_logger.load(std::memory_order_acquire)) l->emit(level, target, message, fields);
}

}  // namespace tesk::log

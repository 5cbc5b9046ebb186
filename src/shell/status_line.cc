#include "shell/status_line.h"

#include <cmath>

#include "data_store/messages.h"

namespace tesk::shell {
namespace {

constexpr double kFloorDb = -60.0;

int lit_cells(float level) {
  if (std::isnan(level) || level <= 0.0F) return 0;
  if (level >= 1.0F) return kMeterCells;
  const double db = 20.0 * std::log10(static_cast<double>(level));
  if (db <= kFloorDb) return 0;
  // Any level above the floor lights at least one cell, so a quiet signal shows as present.
  const int cells = static_cast<int>(std::ceil((db - kFloorDb) / -kFloorDb * kMeterCells));
  return cells > kMeterCells ? kMeterCells : cells;
}

}  // namespace

std::string level_meter(float level) {
  const int lit = lit_cells(level);
  return "[" + std::string(static_cast<std::size_t>(lit), '#') +
         std::string(static_cast<std::size_t>(kMeterCells - lit), '-') + "]";
}

std::string status_line(const std::optional<AppState>& state) {
  if (!state) return "waiting for tesk-core...";
  std::string line = state->status;
  if (state->started_at) line += " " + format_elapsed(state->elapsed_sec);
  line += " | mic " + state->mic.device;
  if (!state->mic.level_ok) line += " [SILENT]";
  line += " " + level_meter(state->mic.level);
  line += " | system " + state->system.device + " " + level_meter(state->system.level);
  return line;
}

}  // namespace tesk::shell

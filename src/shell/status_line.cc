#include "shell/status_line.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/utf8.h"
#include "data_store/messages.h"
#include "shell/text_columns.h"

namespace tesk::shell {
namespace {

constexpr double kFloorDb = -60.0;

int lit_cells(float level, int cells) {
  if (std::isnan(level) || level <= 0.0F) return 0;
  if (level >= 1.0F) return cells;
  const double db = 20.0 * std::log10(static_cast<double>(level));
  if (db <= kFloorDb) return 0;
  // Any level above the floor lights at least one cell, so a quiet signal shows as present.
  const int lit = static_cast<int>(std::ceil((db - kFloorDb) / -kFloorDb * cells));
  return std::min(lit, cells);
}

// What the line shows, before it is fitted.
struct Parts {
  std::string status;
  std::string time;  // empty while no recording runs
  std::string mic;
  std::string system;
  bool silent = false;
  float mic_level = 0.0F;
  float system_level = 0.0F;
};

// One way of laying the line out; each in kLayouts gives up one more thing than the one before.
struct Layout {
  std::size_t name_floor = kNoWidthLimit;  // the fewest columns a shortened name keeps (none: whole)
  bool system_word = true;                 // "system" rather than "sys"
  bool system_name = true;
  bool mic_name = true;
  bool bars = true;                // " | " between the parts rather than a space
  bool status_beside_time = true;  // the status word while the time shows
  int cells = kMeterCells;
  bool status_word = true;
  bool silent_word = true;  // "[SILENT]" rather than "!"
};

constexpr std::size_t kLayoutCount = 10;

constexpr std::array<Layout, kLayoutCount> make_layouts() {
  std::array<Layout, kLayoutCount> l{};
  std::size_t i = 0;
  const auto next = [&] {
    l[i + 1] = l[i];
    return &l[++i];
  };
  next()->system_word = false;
  next()->name_floor = 8;
  Layout* alone = next();
  alone->system_name = false;
  alone->name_floor = 6;
  next()->mic_name = false;
  next()->bars = false;
  next()->status_beside_time = false;
  next()->cells = kNarrowMeterCells;
  next()->status_word = false;
  next()->silent_word = false;
  return l;
}
constexpr std::array<Layout, kLayoutCount> kLayouts = make_layouts();

std::string render(const Parts& p, const Layout& l, const std::string& mic, const std::string& system) {
  std::string head;
  if (l.status_word && (l.status_beside_time || p.time.empty())) head = p.status;
  if (!p.time.empty()) head += (head.empty() ? "" : " ") + p.time;
  const std::string sep = l.bars ? " | " : " ";

  std::string line = head.empty() ? "" : head + sep;
  line += "mic";
  if (l.mic_name) line += " " + mic;
  if (p.silent) line += l.silent_word ? " [SILENT]" : "!";
  line += " " + level_meter(p.mic_level, l.cells);
  line += sep + (l.system_word ? "system" : "sys");
  if (l.system_name) line += " " + system;
  line += " " + level_meter(p.system_level, l.cells);
  return line;
}

// The line in layout `l` within `width` columns, the names shortened as far as the layout lets
// them; nothing when it does not fit.
std::optional<std::string> fit(const Parts& p, const Layout& l, std::size_t width) {
  const std::size_t fixed = text_columns(render(p, l, "", ""));
  if (fixed > width) return std::nullopt;
  const std::size_t room = width - fixed;
  const std::size_t mic_cols = l.mic_name ? text_columns(p.mic) : 0;
  const std::size_t system_cols = l.system_name ? text_columns(p.system) : 0;
  if (mic_cols + system_cols <= room) return render(p, l, p.mic, p.system);
  if (std::min(mic_cols, l.name_floor) + std::min(system_cols, l.name_floor) > room) return std::nullopt;

  // The longer name gives up columns until it is as short as the other, then both do alike.
  // (The system name goes before the microphone's, so a lone name is the microphone's.)
  std::size_t mic_budget = room;
  std::size_t system_budget = 0;
  if (l.system_name) {
    const std::size_t half = room / 2;
    if (mic_cols <= half) {
      mic_budget = mic_cols;
    } else if (system_cols <= half) {
      mic_budget = room - system_cols;
    } else {
      mic_budget = room - half;
    }
    system_budget = room - mic_budget;
  }
  return render(p, l, shorten_to_columns(p.mic, mic_budget), shorten_to_columns(p.system, system_budget));
}

}  // namespace

std::string level_meter(float level, int cells) {
  const int lit = lit_cells(level, cells);
  return "[" + std::string(static_cast<std::size_t>(lit), '#') +
         std::string(static_cast<std::size_t>(cells - lit), '-') + "]";
}

std::string status_line(const std::optional<AppState>& state, std::size_t width) {
  if (!state) return cut_to_columns("waiting for tesk-core...", width);
  Parts p;
  p.status = utf8::to_valid_lossy(state->status);
  if (state->started_at) p.time = format_elapsed(state->elapsed_sec);
  p.mic = utf8::to_valid_lossy(state->mic.device);
  p.system = utf8::to_valid_lossy(state->system.device);
  p.silent = !state->mic.level_ok;
  p.mic_level = state->mic.level;
  p.system_level = state->system.level;
  for (const Layout& layout : kLayouts) {
    if (auto line = fit(p, layout, width)) return std::move(*line);
  }
  // Narrower than the barest layout: that layout still, both meters whole.
  return render(p, kLayouts.back(), "", "");
}

}  // namespace tesk::shell

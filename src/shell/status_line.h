#pragma once
// The one-line view of "state.json" that the shell keeps on screen.

#include <optional>
#include <string>

#include "data_store/app_state.h"

namespace tesk::shell {

inline constexpr int kMeterCells = 10;

// A level meter of ten cells: '#' for each lit cell, '-' for the rest, in brackets. The scale
// is in decibels from -60 dBFS (nothing lit) to 0 dBFS (all lit), as speech is far below full
// scale most of the time; levels outside 0..1 and non-finite ones are clamped.
std::string level_meter(float level);

// "recording 1:05 | mic Built-in Microphone [#######---] | system Built-in Speakers [#####-----]":
// the status, the elapsed time while a recording runs, the microphone (with "[SILENT]" while
// it has delivered only very low levels), the system-audio device and both meters. A waiting
// text when there is no state yet.
std::string status_line(const std::optional<AppState>& state);

}  // namespace tesk::shell

#pragma once
// The one-line view of the core's state that the shell keeps on screen, made to fit the
// terminal's width.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "data_store/app_state.h"

namespace tesk::shell {

inline constexpr int kMeterCells = 10;
// The meters' cells when the line is short of room.
inline constexpr int kNarrowMeterCells = 5;
// A width that never limits the line (output that is not a terminal).
inline constexpr std::size_t kNoWidthLimit = std::numeric_limits<std::size_t>::max();

// A level meter of `cells` cells: '#' for each lit cell, '-' for the rest, in brackets. The scale
// is in decibels from -60 dBFS (nothing lit) to 0 dBFS (all lit), as speech is far below full
// scale most of the time; levels outside 0..1 and non-finite ones are clamped.
std::string level_meter(float level, int cells = kMeterCells);

// "recording 1:05 | mic Built-in Microphone [#######---] | system Built-in Speakers [#####-----]":
// the status, the elapsed time while a recording runs, the microphone (with "[SILENT]" while it
// has delivered only very low levels), the system-audio device and both meters, in at most
// `width` terminal columns. When the full line does not fit, parts give way in a fixed order:
// "system" becomes "sys"; the names are shortened with "…" (the longer one first, then both
// alike) to no less than 8 columns; the system device's name goes (the microphone's may then
// shrink to 6); the microphone's name goes; the " | " separators become spaces; the status word
// goes while the time shows; the meters narrow to five cells; the status word goes altogether;
// "[SILENT]" becomes "!". Both meters always stay: below about 30 columns the line can be wider
// than `width`. A waiting text when there is no state yet.
std::string status_line(const std::optional<AppState>& state, std::size_t width = kNoWidthLimit);

}  // namespace tesk::shell

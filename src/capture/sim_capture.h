#pragma once
// TESK_AUDIO=sim:PATH: the Core Audio capture over the simulated hardware of the scenario file at
// PATH, which reports a scenario it cannot read or parse as an invalid TESK_AUDIO setting instead
// of as a machine without microphones.

#include <memory>
#include <string>

#include "platform/capture_backend.h"

namespace tesk::capture {

// The scenario is read afresh at every query and open, as the simulation does; usable() fails
// with "TESK_AUDIO names an invalid scenario: {reason}" while it cannot be read or parsed.
std::unique_ptr<platform::CaptureBackend> make_sim_capture(std::string scenario_path);

}  // namespace tesk::capture

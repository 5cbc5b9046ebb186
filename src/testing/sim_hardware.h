#pragma once
// Drives the simulated hardware from tests. The audio backend is chosen once per process, so
// every test of a process shares one scenario file; each test writes the hardware it needs
// before it opens anything, and the simulation re-reads the file at every query and open.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/wait.h"  // for the tests that find wait_until through this header

namespace tesk::testing {

// Points TESK_AUDIO at this process's scenario file (on first use) and replaces the file with
// `scenario` atomically.
void use_sim_hardware(const nlohmann::json& scenario);
std::filesystem::path sim_scenario_path();

}  // namespace tesk::testing

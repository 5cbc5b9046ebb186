#pragma once
// Drives the simulated hardware from tests. The audio backend is chosen once per process, so
// every test of a process shares one scenario file; each test writes the hardware it needs
// before it opens anything, and the simulation re-reads the file at every query and open.

#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace tesk::testing {

// Points TESK_AUDIO at this process's scenario file (on first use) and replaces the file with
// `scenario` atomically.
void use_sim_hardware(const nlohmann::json& scenario);
std::filesystem::path sim_scenario_path();

// Polls `done` every `interval` until it holds or `timeout` passes; returns its last value. A
// longer interval suits checks that are costly themselves (each starting a process, say).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                std::chrono::milliseconds interval = std::chrono::milliseconds(1));

}  // namespace tesk::testing

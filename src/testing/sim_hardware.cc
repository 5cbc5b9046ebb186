#include "testing/sim_hardware.h"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace tesk::testing {

SimHardware::SimHardware(const nlohmann::json& scenario)
    : scenario_path_(dir_.path() / "scenario.json"), backend_(platform::make_sim_backend(scenario_path_.string())) {
  set(scenario);
}

SimHardware::~SimHardware() { backend_.reset(); }

void SimHardware::set(const nlohmann::json& scenario) {
  const auto tmp = dir_.path() / "scenario.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << scenario.dump(2);
    if (!out) throw std::runtime_error("could not write the scenario");
  }
  std::filesystem::rename(tmp, scenario_path_);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

}  // namespace tesk::testing

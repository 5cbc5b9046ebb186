#include "testing/sim_hardware.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tesk::testing {
namespace {

// This process's scenario directory, removed when the process exits.
struct ScenarioDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("tesk-sim-" + std::to_string(getpid()));
  ScenarioDir() { std::filesystem::create_directories(path); }
  ~ScenarioDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& scenario_dir() {
  static const ScenarioDir dir;
  return dir.path;
}

}  // namespace

std::filesystem::path sim_scenario_path() { return scenario_dir() / "scenario.json"; }

void use_sim_hardware(const nlohmann::json& scenario) {
  static const bool pointed = [] {
    const std::string value = "sim:" + sim_scenario_path().string();
    return setenv("TESK_AUDIO", value.c_str(), 1) == 0;
  }();
  if (!pointed) throw std::runtime_error("could not set TESK_AUDIO");
  const auto tmp = scenario_dir() / "scenario.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << scenario.dump(2);
    if (!out) throw std::runtime_error("could not write the scenario");
  }
  std::filesystem::rename(tmp, sim_scenario_path());
}

}  // namespace tesk::testing

#include "testing/sim_hardware.h"

#include <fstream>
#include <stdexcept>

#include "core_audio/core_audio_capture.h"

namespace tesk::testing {

SimHardware::SimHardware(const nlohmann::json& scenario)
    : scenario_path_(dir_.path() / "scenario.json"),
      backend_(platform::make_sim_backend(scenario_path_.string())),
      capture_(core_audio::make_core_audio_capture(backend_)) {
  set(scenario);
}

SimHardware::~SimHardware() {
  capture_.reset();
  backend_.reset();
}

void SimHardware::set(const nlohmann::json& scenario) {
  const auto tmp = dir_.path() / "scenario.json.tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << scenario.dump(2);
    if (!out) throw std::runtime_error("could not write the scenario");
  }
  std::filesystem::rename(tmp, scenario_path_);
}

}  // namespace tesk::testing

/*
 * Ties a capture to a simulated backend whose hardware is whatever set() last wrote to the
 * scenario file.
 */
#include "testing/sim_hardware.h"

#include "core_audio/core_audio_capture.h"
#include "testing/scenario_file.h"

namespace tesk::testing {

SimHardware::SimHardware(const nlohmann::json& scenario)
    : scenario_path_(dir_.path() / "scenario.json"),
      backend_(platform::make_sim_backend(scenario_path_.string())),
      capture_(core_audio::make_core_audio_capture(backend_)) {
  set(scenario);
}

SimHardware::~SimHardware() {
  // The capture was made from the backend, so its reference goes first.
  capture_.reset();
  backend_.reset();
}

void SimHardware::set(const nlohmann::json& scenario) { write_scenario(scenario_path_, scenario); }

}  // namespace tesk::testing

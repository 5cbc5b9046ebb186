#pragma once
// Drives the simulated hardware from tests: each test builds its own backend from a scenario
// file of its own and hands it to the code under test. The simulation re-reads the file at every
// query and open, so rewriting it changes the hardware while captures run.

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/audio_backend.h"
#include "platform/capture_backend.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"  // for the tests that find wait_until through this header

namespace tesk::testing {

// A scenario file in a private temporary folder, a simulated hardware reading it, and the Core
// Audio capture over that hardware (what TESK_AUDIO=sim:PATH gives a program).
class SimHardware {
 public:
  explicit SimHardware(const nlohmann::json& scenario = nlohmann::json::object());
  // Stops the backend's threads (unless a recorder still shares it), then removes the folder.
  ~SimHardware();
  SimHardware(const SimHardware&) = delete;
  SimHardware& operator=(const SimHardware&) = delete;

  // Replaces the scenario atomically (written aside, then renamed).
  void set(const nlohmann::json& scenario);
  [[nodiscard]] const std::filesystem::path& scenario_path() const { return scenario_path_; }

  // The hardware itself, for the tests of the Core Audio capture and of the simulation.
  [[nodiscard]] platform::AudioBackend& backend() { return *backend_; }
  // The capture backend over it, for everything that records.
  [[nodiscard]] platform::CaptureBackend& capture() { return *capture_; }
  // For what shares ownership of the capture backend (recorder::start, CoreState).
  [[nodiscard]] const std::shared_ptr<platform::CaptureBackend>& shared() const { return capture_; }

 private:
  TempDir dir_;
  std::filesystem::path scenario_path_;
  std::shared_ptr<platform::AudioBackend> backend_;
  std::shared_ptr<platform::CaptureBackend> capture_;
};

}  // namespace tesk::testing

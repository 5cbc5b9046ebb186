/*
 * Forwards device queries and opens to a Core Audio capture built over the simulated backend, and
 * answers only usable() itself, by loading the scenario from the path it kept.
 */
#include "capture/sim_capture.h"

#include "core_audio/core_audio_capture.h"
#include "platform/audio_backend.h"
#include "platform/sim/scenario.h"

namespace tesk::capture {
namespace {

class SimCapture final : public platform::CaptureBackend {
 public:
  // Relies on path_ being declared before capture_: members are initialised in that order, so the
  // path is copied before it is moved away. Swapping the declarations would leave path_ with a
  // moved-from string.
  explicit SimCapture(std::string path)
      : path_(path), capture_(core_audio::make_core_audio_capture(platform::make_sim_backend(std::move(path)))) {}

  Result<std::vector<platform::CaptureDevice>> input_devices() override { return capture_->input_devices(); }
  Result<std::string> default_output_name() override { return capture_->default_output_name(); }
  Result<std::unique_ptr<platform::CaptureStream>> open_input(const std::string& name,
                                                              platform::CaptureSink& sink) override {
    return capture_->open_input(name, sink);
  }
  Result<std::unique_ptr<platform::CaptureStream>> open_system_audio(platform::CaptureSink& sink) override {
    return capture_->open_system_audio(sink);
  }
  Status usable() override {
    // Loaded anew on each call and then dropped, so the answer follows the file as it is now.
    const auto scenario = platform::sim::load_scenario(path_);
    if (!scenario) return Error("TESK_AUDIO names an invalid scenario: " + scenario.error().message());
    return {};
  }

 private:
  std::string path_;
  std::unique_ptr<platform::CaptureBackend> capture_;
};

}  // namespace

std::unique_ptr<platform::CaptureBackend> make_sim_capture(std::string scenario_path) {
  return std::make_unique<SimCapture>(std::move(scenario_path));
}

}  // namespace tesk::capture

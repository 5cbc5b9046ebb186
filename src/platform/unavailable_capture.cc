// A backend for a process whose TESK_AUDIO names nothing usable, or whose backend module cannot be
// loaded: every call fails with the reason, so the catalogue is empty and captures fail with it
// instead of the process exiting; usable() gives the reason too, so it is shown as it is and
// not as a sound server out of reach.

#include "platform/unavailable_capture.h"

namespace tesk::platform {
namespace {

class UnavailableCapture final : public CaptureBackend {
 public:
  explicit UnavailableCapture(std::string reason) : reason_(std::move(reason)) {}

  Result<std::vector<CaptureDevice>> input_devices() override { return Error(reason_); }
  Result<std::string> default_output_name() override { return Error(reason_); }
  Result<std::unique_ptr<CaptureStream>> open_input(const std::string&, CaptureSink&) override {
    return Error(reason_);
  }
  Result<std::unique_ptr<CaptureStream>> open_system_audio(CaptureSink&) override { return Error(reason_); }
  Status usable() override { return Error(reason_); }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<CaptureBackend> make_unavailable_capture(std::string reason) {
  return std::make_unique<UnavailableCapture>(std::move(reason));
}

}  // namespace tesk::platform

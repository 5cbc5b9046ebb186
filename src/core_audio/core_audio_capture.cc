/*
 * Presents the audio hardware as a capture backend: it lists the devices that can record, names
 * the default output, and passes stream opening on to the microphone and tap functions. Listing
 * walks object ids, whereas a microphone is opened by name, so the name in the list is what links
 * the two. The backend keeps a share of the hardware, while the functions that open streams get
 * only a reference to it.
 */
#include "core_audio/core_audio_capture.h"

#include <algorithm>

#include "core_audio/input_stream.h"
#include "core_audio/os_status.h"
#include "core_audio/tap_stream.h"

namespace tesk::core_audio {
namespace pf = tesk::platform;
namespace {

bool is_virtual_transport(std::uint32_t transport) {
  return transport == pf::kAudioDeviceTransportTypeVirtual || transport == pf::kAudioDeviceTransportTypeAggregate;
}

class CoreAudioCapture final : public pf::CaptureBackend {
 public:
  explicit CoreAudioCapture(std::shared_ptr<pf::AudioBackend> hardware) : hw_(std::move(hardware)) {}

  // Devices with input channels, named, in the hardware's order; a device whose properties
  // cannot be read is left out.
  Result<std::vector<pf::CaptureDevice>> input_devices() override {
    // A failed read here does not fail the listing: the devices are still returned, with
    // is_default false on each.
    const auto default_input = hw_->default_input_device();
    // A device list that cannot be read is no devices here: this sound system is always there to
    // ask, so there is no unreachable server to report.
    const auto ids = hw_->device_ids();
    if (!ids.ok()) return std::vector<pf::CaptureDevice>{};
    std::vector<pf::CaptureDevice> inputs;
    for (const pf::AudioObjectID id : ids.value) {
      const auto channels = hw_->input_stream_channels(id);
      // Channels are counted per stream, so {0, 2} qualifies, while {} and {0} mean the device has
      // no input.
      if (!channels.ok() || std::none_of(channels.value.begin(), channels.value.end(), [](auto c) { return c > 0; })) {
        continue;
      }
      auto name = hw_->device_name(id);
      if (!name.ok()) continue;
      // A transport that cannot be read leaves the device listed as not virtual.
      const auto transport = hw_->transport_type(id);
      pf::CaptureDevice device;
      device.is_default = default_input.ok() && default_input.value == id;
      device.is_virtual = transport.ok() && is_virtual_transport(transport.value);
      device.name = std::move(name.value);
      inputs.push_back(std::move(device));
    }
    return inputs;
  }

  Result<std::string> default_output_name() override {
    const auto id = hw_->default_output_device();
    // Unlike the listing, a failed read is an error here, since there is no empty answer to give.
    if (!id.ok())
      return status_error("AudioObjectGetPropertyData(kAudioHardwarePropertyDefaultOutputDevice)", id.status,
                          id.reason);
    auto name = hw_->device_name(id.value);
    if (!name.ok())
      return status_error("AudioObjectGetPropertyData(kAudioObjectPropertyName)", name.status, name.reason);
    return std::move(name.value);
  }

  Result<std::unique_ptr<pf::CaptureStream>> open_input(const std::string& name, pf::CaptureSink& sink) override {
    return open_input_stream(*hw_, name, sink);
  }

  Result<std::unique_ptr<pf::CaptureStream>> open_system_audio(pf::CaptureSink& sink) override {
    return open_tap_stream(*hw_, sink);
  }

 private:
  std::shared_ptr<pf::AudioBackend> hw_;
};

}  // namespace

std::unique_ptr<pf::CaptureBackend> make_core_audio_capture(std::shared_ptr<pf::AudioBackend> hardware) {
  return std::make_unique<CoreAudioCapture>(std::move(hardware));
}

}  // namespace tesk::core_audio

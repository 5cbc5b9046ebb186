// The simulated hardware (TESK_AUDIO=sim:PATH): devices, streams and the process tap as a
// scenario file describes them, re-read at every query, with threads that deliver audio at
// real-time pace. See scenario.h for the file and tap_hardware.h for the tap side.

#include <charconv>
#include <chrono>
#include <thread>

#include "platform/audio_backend.h"
#include "platform/sim/scenario.h"
#include "platform/sim/signal.h"
#include "platform/sim/sim_record.h"
#include "platform/sim/sim_stream.h"
#include "platform/sim/tap_hardware.h"

namespace tesk::platform {
namespace {

using sim::DeviceDef;
using sim::Scenario;

// The device at position i of the scenario's list is the audio object 100 + i.
constexpr AudioObjectID kFirstDeviceId = 100;

// Ids are unsigned, so the lower bound is tested before the subtraction; otherwise 99 would wrap
// to a huge index. With three devices 100 to 102 are found and 103 gives null. The result points
// into `scenario` and is valid only as long as that object lives.
const DeviceDef* device_by_id(const Scenario& scenario, AudioObjectID id) {
  if (id < kFirstDeviceId || id - kFirstDeviceId >= scenario.devices.size()) return nullptr;
  return &scenario.devices[id - kFirstDeviceId];
}

// Stream-layer keys are "<position>:<name>". A key whose position no longer holds that name
// (the file changed) falls back to the first device of that name.
std::string stream_key(std::size_t index, const DeviceDef& device) { return std::to_string(index) + ":" + device.name; }

// Splits at the first colon, so a name may hold colons itself: "0:USB: Mic" means position 0 and
// name "USB: Mic". A key without a colon matches nothing. As with device_by_id, the result points
// into `scenario`.
const DeviceDef* device_by_key(const Scenario& scenario, const StreamDeviceId& id) {
  const std::string& key = id.key;
  const auto colon = key.find(':');
  if (colon == std::string::npos) return nullptr;
  const std::string_view name = std::string_view(key).substr(colon + 1);
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + colon, index);
  // The number must fill everything before the colon. "1x:Mic" stops at the x, fails the `end`
  // test and is looked up by name alone.
  if (ec == std::errc() && end == key.data() + colon && index < scenario.devices.size() &&
      scenario.devices[index].name == name) {
    return &scenario.devices[index];
  }
  for (const auto& device : scenario.devices) {
    if (device.name == name) return &device;
  }
  return nullptr;
}

// Answers both the catalogue calls, which use numeric ids, and the stream calls, which use string
// keys, from a scenario loaded anew for each call. No parsed scenario is kept between calls, so
// two calls in a row may see different files, and an id can come to mean another device when the
// list changes.
class SimBackend final : public AudioBackend {
 public:
  explicit SimBackend(std::string scenario_path) : path_(std::move(scenario_path)), taps_(path_) {}

  // ---- catalogue ----

  StatusOr<AudioObjectID> default_input_device() override { return default_device(&Scenario::default_input); }
  StatusOr<AudioObjectID> default_output_device() override { return default_device(&Scenario::default_output); }

  StatusOr<std::vector<AudioObjectID>> device_ids() override {
    auto scenario = ask();
    // An empty StatusOr counts as a failure with a nonzero status, so the caller can tell an
    // unreadable list from a list with no devices.
    if (!scenario || !scenario->devices_readable) return {};
    std::vector<AudioObjectID> ids;
    for (std::size_t i = 0; i < scenario->devices.size(); ++i)
      ids.push_back(kFirstDeviceId + static_cast<AudioObjectID>(i));
    return {kAudioHardwareNoError, std::move(ids)};
  }

  StatusOr<std::vector<std::uint32_t>> input_stream_channels(AudioObjectID device) override {
    auto scenario = ask();
    if (!scenario) return {};
    const DeviceDef* d = device_by_id(*scenario, device);
    if (d == nullptr) return {kAudioHardwareBadObjectError, {}};
    // The readable flags fail a single property of a device that exists, with a different code
    // from the one for an id outside the list.
    if (!d->config_readable) return {kAudioHardwareUnknownPropertyError, {}};
    // The whole device is reported as one stream holding all its channels. A device without input
    // therefore gives a list with a single 0, not an empty list.
    return {kAudioHardwareNoError, {d->input_channels}};
  }

  StatusOr<std::string> device_name(AudioObjectID device) override {
    auto scenario = ask();
    if (!scenario) return {};
    const DeviceDef* d = device_by_id(*scenario, device);
    if (d == nullptr) return {kAudioHardwareBadObjectError, {}};
    if (!d->name_readable) return {kAudioHardwareUnknownPropertyError, {}};
    return {kAudioHardwareNoError, d->name};
  }

  StatusOr<std::uint32_t> transport_type(AudioObjectID device) override {
    auto scenario = ask();
    if (!scenario) return {};
    const DeviceDef* d = device_by_id(*scenario, device);
    if (d == nullptr) return {kAudioHardwareBadObjectError, 0};
    if (!d->transport_readable) return {kAudioHardwareUnknownPropertyError, 0};
    return {kAudioHardwareNoError, d->transport};
  }

  // ---- stream layer ----

  Result<std::vector<StreamDeviceId>> stream_devices() override {
    auto scenario = ask();
    if (!scenario) return scenario.error();
    if (!scenario->devices_readable) {
      return Error("simulated audio scenario " + path_ + ": devices cannot be enumerated (devices_readable is false)");
    }
    std::vector<StreamDeviceId> ids;
    // The position in the key keeps two devices of the same name apart. The name comes straight
    // from the scenario, so a device whose name_readable is false is still listed.
    for (std::size_t i = 0; i < scenario->devices.size(); ++i) ids.push_back({stream_key(i, scenario->devices[i])});
    return ids;
  }

  // There is no way to return an error here, so an unreadable scenario and a vanished device both
  // answer false, just like a device without input channels.
  bool supports_input(const StreamDeviceId& device) override {
    auto scenario = ask();
    if (!scenario) return false;
    const DeviceDef* d = device_by_key(*scenario, device);
    return d != nullptr && d->input_channels > 0;
  }

  Result<std::string> stream_device_name(const StreamDeviceId& device) override {
    auto found = find(device);
    if (!found) return found.error();
    const DeviceDef& d = *found;
    if (!d.name_readable) return Error("the name of simulated device \"" + device.key + "\" cannot be read");
    return d.name;
  }

  // A device with no input still gets a configuration, with 0 channels; it is build_input_stream
  // that refuses it.
  Result<StreamConfig> default_input_config(const StreamDeviceId& device) override {
    auto found = find(device);
    if (!found) return found.error();
    const DeviceDef& d = *found;
    if (!d.config_readable) return Error("the configuration of simulated device " + d.name + " cannot be read");
    return StreamConfig{d.input_channels, d.sample_rate, d.format};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamDeviceId& device, const StreamConfig& config,
                                                          InputDataCallback on_data,
                                                          InputErrorCallback on_error) override {
    auto found = find(device);
    if (!found) return found.error();
    const DeviceDef& d = *found;
    // The scenario's own build error comes first, so it is returned even when the device has no
    // input or the requested configuration does not fit.
    if (d.build_error) return Error(*d.build_error);
    if (d.input_channels == 0) return Error("simulated device " + d.name + " has no input");
    // Channel count and rate must both equal the device's: asking a 48000 Hz device for 44100 Hz
    // is an error, not a conversion.
    if (config.channels != d.input_channels || config.sample_rate != d.sample_rate) {
      return Error("simulated device " + d.name + " does not support " + std::to_string(config.channels) +
                   " channels at " + std::to_string(config.sample_rate) + " Hz (it has " +
                   std::to_string(d.input_channels) + " at " + std::to_string(d.sample_rate) + " Hz)");
    }
    // The cursor runs at the device's rate, so a sine keeps its pitch on any device. A WAV is read
    // here, before the stream exists, and a failure to read it becomes a build error that names
    // the device.
    auto signal = sim::SignalCursor::open(d.signal, d.sample_rate);
    if (!signal) return Error("simulated device " + d.name + ": " + signal.error().message());
    return sim::make_sim_stream(d, std::move(*signal), std::move(on_data), std::move(on_error));
  }

  // ---- process tap ----

  TapHardware& tap() override { return taps_; }

 private:
  // `which` picks the default_input or default_output member, so both queries share this search.
  // The first device of that name wins. A name that is unset or matches no device is still a
  // success, with kAudioObjectUnknown as the value.
  StatusOr<AudioObjectID> default_device(std::optional<std::string> Scenario::*which) {
    auto scenario = ask();
    if (!scenario) return {};
    const auto& name = (*scenario).*which;
    if (name) {
      for (std::size_t i = 0; i < scenario->devices.size(); ++i) {
        if (scenario->devices[i].name == *name)
          return {kAudioHardwareNoError, kFirstDeviceId + static_cast<AudioObjectID>(i)};
      }
    }
    return {kAudioHardwareNoError, kAudioObjectUnknown};  // no default: the id names no device
  }

  // The scenario as it is now, after the scenario's query delay: every device query asks this.
  Result<Scenario> ask() {
    auto scenario = sim::load_scenario(path_);
    // The delay blocks the calling thread and applies only after a successful load; a load error
    // returns at once.
    if (scenario && scenario->query_delay_nanos > 0) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(scenario->query_delay_nanos));
    }
    return scenario;
  }

  // The current definition of the device `id` names; the error names the scenario or the device.
  Result<DeviceDef> find(const StreamDeviceId& id) {
    auto scenario = ask();
    if (!scenario) return scenario.error();
    const DeviceDef* d = device_by_key(*scenario, id);
    if (d == nullptr) return Error("simulated device \"" + id.key + "\" is not present in " + path_);
    // Returned as a copy, because the scenario that `d` points into is destroyed when this
    // function returns.
    return *d;
  }

  // Must stay declared before taps_: members are initialised in declaration order, and taps_ is
  // built from path_ after the constructor's parameter has been moved from.
  const std::string path_;
  sim::SimTapHardware taps_;
};

}  // namespace

// A missing or malformed scenario is not reported here; the device queries return the error when
// they load the file.
std::unique_ptr<AudioBackend> make_sim_backend(std::string scenario_path) {
  return std::make_unique<SimBackend>(std::move(scenario_path));
}

}  // namespace tesk::platform

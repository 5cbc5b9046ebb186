#pragma once
// The catalogue of the machine's audio devices, asked afresh on every call (nothing is cached).
// A failing read of one device makes it unlisted; only the read_ and find_ forms report a sound
// system that cannot be asked at all (a sound server that is not running), which the others treat
// as no device or the fallback text. Stateless; safe on any thread; each call blocks while
// `backend` answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "devices/input_device.h"
#include "platform/capture_backend.h"

namespace tesk::devices {

// Every input device in the hardware's order; empty when the device list cannot be read.
std::vector<InputDevice> list_inputs(platform::CaptureBackend& backend);
// The same, or the text for the user when the sound system cannot be asked: the backend's own
// reason when it is unusable as chosen (an invalid TESK_AUDIO), else the sound server out of
// reach with the backend's reason (its error is the cause).
Result<std::vector<InputDevice>> read_inputs(platform::CaptureBackend& backend);

// True when the name marks a virtual or routing device ("BlackHole", "Aggregate", …), compared
// without regard to case.
bool looks_virtual(std::string_view name);

// The default input if it is a real microphone, else the first real microphone, else nothing.
std::optional<InputDevice> automatic_mic(platform::CaptureBackend& backend);

// No name: the automatic choice. A name: the listed device with exactly that name (virtual
// devices included), or nothing.
std::optional<InputDevice> resolve_mic(platform::CaptureBackend& backend, const std::optional<std::string>& name);
// The same, or read_inputs' error when the sound system cannot be asked.
Result<std::optional<InputDevice>> find_mic(platform::CaptureBackend& backend, const std::optional<std::string>& name);

// The answer to a device-list request: every input as to_json shows it, or read_inputs' error.
Result<nlohmann::json> inputs_json(platform::CaptureBackend& backend);

// The default output device's name, or "Unknown output".
std::string default_output_name(platform::CaptureBackend& backend);

}  // namespace tesk::devices

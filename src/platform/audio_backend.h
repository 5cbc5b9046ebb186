#pragma once
// The Core-Audio-shaped hardware under the Core Audio capture (core_audio/): the device
// properties, the audio-stream layer of the microphones and the process tap. The simulated
// hardware (sim/, TESK_AUDIO=sim:PATH) implements it on Linux; on a Mac the real hardware would.
// Nothing above the Core Audio capture sees it: the rest of tesk speaks capture_backend.h.
//
// Thread safety: every method may be called from any thread at the same time as any other,
// except where a method says otherwise. No method is called from a real-time callback. Every
// method may block while it asks the hardware (a sound server round trip, a scenario file read).
// Failures come back as values (a status or an Error), never as exceptions. Everything returned
// is the caller's, except tap(), which stays the backend's.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/core_audio_types.h"
#include "platform/hardware_status.h"
#include "platform/tap_hardware.h"

namespace tesk::platform {

// ---- the audio-stream layer (microphones) ----

// Native sample formats a device may deliver. The value names are the format names shown in
// errors and written in scenario files, so they keep that spelling.
// clang-format off
enum class SampleFormat : std::uint8_t {
  // NOLINTBEGIN(readability-identifier-naming)
  I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
  // NOLINTEND(readability-identifier-naming)
};
// clang-format on
// "I16", "F32", "DsdU8", …
std::string_view sample_format_name(SampleFormat format);
std::optional<SampleFormat> parse_sample_format(std::string_view name);
// Bytes one value occupies in a buffer (24-bit values travel in 4 bytes).
std::size_t sample_format_bytes(SampleFormat format);

// A device's default input configuration.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// Identifies a device of the stream layer, as returned by stream_devices(). Opaque to callers;
// only meaningful to the backend that produced it, until the next enumeration.
struct StreamDeviceId {
  std::string key;
};

// What a data callback receives: `total_samples` interleaved values in `format` at `data`, and
// the capture time of the buffer's first frame (the host time of the buffer minus its duration,
// in host-clock nanoseconds; may be negative; absent when the device gives no time).
struct InputBuffer {
  const void* data = nullptr;
  std::size_t total_samples = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<std::int64_t> capture_nanos;
};

// Called on the stream's real-time thread for every buffer. Must not allocate, lock or block.
using InputDataCallback = std::function<void(const InputBuffer&)>;
// Called from any thread when the stream fails; the text describes the failure.
using InputErrorCallback = std::function<void(std::string_view)>;

// An open input stream. Destroying it closes the device; no callback runs once the destructor
// has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  // Starts (or resumes) delivering buffers.
  virtual Status play() = 0;
  // Stops delivering buffers; the device stays open. Blocks until no data callback runs.
  virtual Status pause() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // ---- device properties (catalogue) ----
  // Each read asks the hardware afresh and fails with a non-zero status.

  virtual StatusOr<AudioObjectID> default_input_device() = 0;
  virtual StatusOr<AudioObjectID> default_output_device() = 0;
  // All devices, inputs and outputs, in the hardware's order.
  virtual StatusOr<std::vector<AudioObjectID>> device_ids() = 0;
  // The channel count of each buffer of the device's input stream configuration (empty or all
  // zero for an output-only device).
  virtual StatusOr<std::vector<std::uint32_t>> input_stream_channels(AudioObjectID device) = 0;
  virtual StatusOr<std::string> device_name(AudioObjectID device) = 0;
  virtual StatusOr<std::uint32_t> transport_type(AudioObjectID device) = 0;

  // ---- the audio-stream layer ----

  // Every device, failing as a whole when the hardware cannot be asked.
  virtual Result<std::vector<StreamDeviceId>> stream_devices() = 0;
  virtual bool supports_input(const StreamDeviceId& device) = 0;
  virtual Result<std::string> stream_device_name(const StreamDeviceId& device) = 0;
  virtual Result<StreamConfig> default_input_config(const StreamDeviceId& device) = 0;
  // Builds a stopped input stream with `config`'s channels and rate in the device's native
  // format and default buffer size. The callbacks are owned by the stream. Errors carry the
  // backend's own text.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamDeviceId& device,
                                                                  const StreamConfig& config, InputDataCallback on_data,
                                                                  InputErrorCallback on_error) = 0;

  // ---- process tap and aggregate device ----

  // The backend's tap side; owned by the backend and alive as long as it is.
  virtual TapHardware& tap() = 0;
};

// The simulated hardware, reading the scenario file at `scenario_path` (sim/scenario.h).
std::unique_ptr<AudioBackend> make_sim_backend(std::string scenario_path);

}  // namespace tesk::platform

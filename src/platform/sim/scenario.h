#pragma once
// The simulated hardware as a scenario file describes it: devices, the process tap and the
// faults to inject. Parsed completely and checked on every read, so a file replaced while the
// program runs changes the hardware at the next query; an invalid file is rejected as a whole.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/audio_backend.h"
#include "platform/core_audio_types.h"

namespace tesk::platform::sim {

// What a device or the tap "hears". Every channel carries the same value.
struct SignalDef {
  enum class Kind : std::uint8_t { sine, zeros, none, wav };
  Kind kind = Kind::sine;
  double freq_hz = 440;
  double amplitude = 0.3;
  std::string wav_path;  // absolute (relative paths are resolved against the scenario's folder)
};

struct DeviceDef {
  std::string name;
  std::uint32_t transport = kAudioDeviceTransportTypeBuiltIn;
  std::uint16_t input_channels = 1;  // 0: output only
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t buffer_frames = 480;
  SignalDef signal;
  bool timestamps = true;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  std::optional<std::uint64_t> error_after_nanos;
  bool name_readable = true;
  bool transport_readable = true;
  bool config_readable = true;
};

// Fields replacing those of the tap's reported format.
struct AsbdOverride {
  std::optional<std::uint32_t> format_id;
  std::optional<std::uint32_t> format_flags;
  std::optional<std::uint32_t> bits_per_channel;
  std::optional<std::uint32_t> frames_per_packet;
  std::optional<std::uint32_t> bytes_per_frame;
  std::optional<std::uint32_t> bytes_per_packet;
  std::optional<std::uint32_t> channels_per_frame;
  std::optional<double> sample_rate;
};

struct TapDef {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
  bool non_interleaved = false;
  std::uint32_t buffer_frames = 512;
  SignalDef signal;
  OSStatus create_status = kAudioHardwareNoError;
  std::uint64_t create_delay_nanos = 0;
  AsbdOverride asbd;
  std::optional<AsbdOverride> asbd_second;  // replaces `asbd` from the second format read on
  OSStatus format_status = kAudioHardwareNoError;
  std::uint32_t format_size = sizeof(AudioStreamBasicDescription);
  OSStatus aggregate_status = kAudioHardwareNoError;
  OSStatus io_proc_status = kAudioHardwareNoError;
  bool io_proc_null = false;
  OSStatus start_status = kAudioHardwareNoError;
  OSStatus add_listener_status = kAudioHardwareNoError;
  OSStatus stop_status = kAudioHardwareNoError;
  OSStatus destroy_io_proc_status = kAudioHardwareNoError;
  OSStatus remove_listener_status = kAudioHardwareNoError;
  OSStatus destroy_aggregate_status = kAudioHardwareNoError;
  OSStatus destroy_tap_status = kAudioHardwareNoError;
  std::optional<std::uint64_t> format_change_after_nanos;
  std::optional<std::uint64_t> invalid_host_time_after_nanos;
  std::optional<std::uint64_t> null_buffer_after_nanos;
};

struct Scenario {
  std::optional<std::string> os_version = "15.1";  // nullopt: the version read fails
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  bool devices_readable = true;
  bool pid_translation = true;
  std::uint32_t pid_object_size = sizeof(AudioObjectID);
  AudioObjectID pid_object = 4242;
  // How long every device query takes ("query_delay_ms"): a slow sound server.
  std::uint64_t query_delay_nanos = 0;
  std::vector<DeviceDef> devices;
  TapDef tap;
};

// Limits that keep a scenario's buffers a sane size.
inline constexpr std::uint32_t kMaxBufferFrames = 1U << 16;
inline constexpr std::uint32_t kMaxChannels = 256;

// Reads and checks the scenario file. The error names the path and what is wrong.
Result<Scenario> load_scenario(const std::string& path);
// Checks scenario text; relative WAV paths are resolved against `folder`.
Result<Scenario> parse_scenario(std::string_view text, const std::string& folder);

}  // namespace tesk::platform::sim

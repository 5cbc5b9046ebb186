#include "system_audio/system_capture.h"

#include <unistd.h>

#include <limits>
#include <utility>

#include "base/uint128.h"
#include "platform/audio_backend.h"
#include "platform/host_clock.h"
#include "platform/uuid.h"
#include "system_audio/io_callback.h"
#include "core_audio/os_status.h"
#include "core_audio/os_version.h"
#include "core_audio/tap_format.h"

namespace tesk_system_audio_cleanroom {
namespace pf = tesk::platform;
using tesk::core_audio::check_os_version;
using tesk::core_audio::status_error;
using tesk::core_audio::TapFormat;
using tesk::core_audio::validate_tap_format;
namespace {

constexpr pf::AudioObjectPropertyAddress kTapFormatAddress{pf::kAudioTapPropertyFormat,
                                                           pf::kAudioObjectPropertyScopeGlobal,
                                                           pf::kAudioObjectPropertyElementMain};
constexpr std::string_view kAddListener = "AudioObjectAddPropertyListener(kAudioTapPropertyFormat)";
constexpr std::string_view kRemoveListener = "AudioObjectRemovePropertyListener(kAudioTapPropertyFormat)";

// The exclusion list for the tap: this process's audio object, when the lookup works.
std::vector<pf::AudioObjectID> own_process(pf::TapHardware& hw) {
  const auto read = hw.translate_pid_to_process_object(getpid());
  if (read.status == pf::kAudioHardwareNoError && read.size == sizeof(pf::AudioObjectID) && read.value != 0) {
    return {read.value};
  }
  return {};
}

// Reads the tap's format and checks it can be captured.
tesk::Result<TapFormat> read_tap_format(pf::TapHardware& hw, pf::AudioObjectID tap) {
  const auto read = hw.tap_format(tap);
  if (read.status != pf::kAudioHardwareNoError) {
    return status_error("AudioObjectGetPropertyData", read.status, read.reason);
  }
  if (read.size != sizeof(pf::AudioStreamBasicDescription)) {
    return tesk::Error("AudioObjectGetPropertyData returned " + std::to_string(read.size) + " bytes, expected " +
                       std::to_string(sizeof(pf::AudioStreamBasicDescription)));
  }
  auto format = validate_tap_format(read.value);
  if (!format) return tesk::Error("unsupported tap PCM format", format.error());
  return format;
}

}  // namespace

std::uint64_t piece_host_nanos(std::uint64_t callback_nanos, std::uint64_t frame_offset, std::uint64_t sample_rate) {
  if (sample_rate == 0) return callback_nanos;  // a validated tap format never has rate 0
  const tesk::uint128 offset = static_cast<tesk::uint128>(frame_offset) * 1'000'000'000U / sample_rate;
  const tesk::uint128 sum = static_cast<tesk::uint128>(callback_nanos) + offset;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return sum > kMax ? kMax : static_cast<std::uint64_t>(sum);
}

tesk::Result<SystemCapture> SystemCapture::open(pf::AudioBackend& hardware) {
  pf::TapHardware& hw = hardware.tap();
  if (auto version = check_os_version(hw.os_product_version()); !version) return version.error();
  SystemCapture capture;
  capture.hw_ = &hw;
  if (auto started = capture.start(); !started) {
    (void)capture.stop();
    return started.error();
  }
  return capture;
}

tesk::Status SystemCapture::start() {
  pf::TapHardware& hw = *hw_;

  const std::string tap_uuid = pf::new_uuid_string();
  pf::TapDescription description;
  description.exclude_processes = own_process(hw);
  description.mono_global = true;
  description.uuid = tap_uuid;
  description.name = "tesk-cleanroom-tap-" + tap_uuid;
  description.is_private = true;
  const auto tap = hw.create_process_tap(description);
  if (!tap.ok()) return status_error("AudioHardwareCreateProcessTap", tap.status, tap.reason);
  tap_id_ = tap.value;

  auto format = read_tap_format(hw, tap_id_);
  if (!format) return format.error();

  const std::string aggregate_uuid = pf::new_uuid_string();
  const nlohmann::json aggregate_description = {
      {"uid", aggregate_uuid},
      {"name", "tesk-cleanroom-aggregate-" + aggregate_uuid},
      {"private", std::int32_t{1}},
      {"taps", nlohmann::json::array({{{"uid", tap_uuid}}})},
      {"tapautostart", std::int32_t{0}},
  };
  const auto aggregate = hw.create_aggregate_device(aggregate_description);
  if (!aggregate.ok()) return status_error("AudioHardwareCreateAggregateDevice", aggregate.status, aggregate.reason);
  aggregate_device_id_ = aggregate.value;

  shared_ = std::make_unique<TapShared>();
  shared_->layout = format->layout;
  shared_->channels = format->channels;
  shared_->sample_rate = format->sample_rate;
  sample_rate_ = format->sample_rate;

  const auto proc = hw.create_io_proc_id(aggregate_device_id_, &tap_io_proc, shared_.get());
  if (!proc.ok()) return status_error("AudioDeviceCreateIOProcID", proc.status, proc.reason);
  if (proc.value == 0) return tesk::Error("AudioDeviceCreateIOProcID returned a null IOProc ID");
  io_proc_id_ = proc.value;

  if (const auto started = hw.device_start(aggregate_device_id_, io_proc_id_); !started.ok()) {
    return status_error("AudioDeviceStart", started.status, started.reason);
  }

  if (const auto added = hw.add_property_listener(tap_id_, kTapFormatAddress, &tap_format_listener, shared_.get());
      !added.ok()) {
    return status_error(kAddListener, added.status, added.reason);
  }
  listener_registered_ = true;

  auto again = read_tap_format(hw, tap_id_);
  if (!again) return again.error();
  if (*again != *format) return tesk::Error("system audio format changed while capture was starting");
  return {};
}

SystemCapture::SystemCapture(SystemCapture&& other) noexcept
    : hw_(other.hw_),
      shared_(std::move(other.shared_)),
      io_proc_id_(std::exchange(other.io_proc_id_, 0)),
      sample_rate_(other.sample_rate_),
      aggregate_device_id_(std::exchange(other.aggregate_device_id_, 0)),
      tap_id_(std::exchange(other.tap_id_, 0)),
      listener_registered_(std::exchange(other.listener_registered_, false)),
      stopped_(std::exchange(other.stopped_, true)) {}

SystemCapture& SystemCapture::operator=(SystemCapture&& other) noexcept {
  if (this != &other) {
    (void)stop();
    hw_ = other.hw_;
    shared_ = std::move(other.shared_);
    io_proc_id_ = std::exchange(other.io_proc_id_, 0);
    sample_rate_ = other.sample_rate_;
    aggregate_device_id_ = std::exchange(other.aggregate_device_id_, 0);
    tap_id_ = std::exchange(other.tap_id_, 0);
    listener_registered_ = std::exchange(other.listener_registered_, false);
    stopped_ = std::exchange(other.stopped_, true);
  }
  return *this;
}

SystemCapture::~SystemCapture() { (void)stop(); }

std::optional<SystemChunk> SystemCapture::pop_chunk() {
  if (!shared_) return std::nullopt;
  TapShared& shared = *shared_;
  const std::uint64_t read = shared.read_index.load(std::memory_order_relaxed);
  if (read == shared.write_index.load(std::memory_order_acquire)) return std::nullopt;

  const TapSlot& slot = shared.ring[read];
  SystemChunk chunk;
  chunk.samples.assign(slot.samples.begin(), slot.samples.begin() + static_cast<std::ptrdiff_t>(slot.count));
  chunk.captured_host_nanos =
      piece_host_nanos(pf::host_time_to_nanos(slot.host_time), slot.frame_offset, shared.sample_rate);
  chunk.sample_rate = sample_rate_;
  shared.read_index.store((read + 1) % kRingSlots, std::memory_order_release);
  return chunk;
}

std::optional<std::string> SystemCapture::take_error() {
  if (!shared_) return std::nullopt;
  const std::uint32_t code = shared_->error_code.exchange(0);
  if (code == 0) return std::nullopt;
  return std::string(callback_error_message(code));
}

std::uint64_t SystemCapture::take_dropped() { return shared_ ? shared_->dropped.exchange(0) : 0; }

tesk::Status SystemCapture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  if (hw_ == nullptr) return {};  // never opened: nothing was created
  pf::TapHardware& hw = *hw_;

  const pf::AudioDeviceIOProcID proc = std::exchange(io_proc_id_, 0);
  const pf::AudioObjectID aggregate = std::exchange(aggregate_device_id_, 0);
  const pf::AudioObjectID tap = std::exchange(tap_id_, 0);
  std::string errors;
  const auto record = [&errors](const tesk::Error& error) {
    if (!errors.empty()) errors += "; ";
    errors += error.message();
  };

  bool callbacks_may_run = false;
  if (aggregate != 0 && proc != 0) {
    if (const auto status = hw.device_stop(aggregate, proc); status != pf::kAudioHardwareNoError) {
      record(status_error("AudioDeviceStop", status));
    }
    if (const auto status = hw.destroy_io_proc_id(aggregate, proc); status != pf::kAudioHardwareNoError) {
      record(status_error("AudioDeviceDestroyIOProcID", status));
      callbacks_may_run = true;
    }
  }
  if (tap != 0 && listener_registered_) {
    listener_registered_ = false;
    if (const auto status = hw.remove_property_listener(tap, kTapFormatAddress, &tap_format_listener, shared_.get());
        status != pf::kAudioHardwareNoError) {
      record(status_error(kRemoveListener, status));
      callbacks_may_run = true;
    }
  }
  if (aggregate != 0) {
    if (const auto status = hw.destroy_aggregate_device(aggregate); status != pf::kAudioHardwareNoError) {
      record(status_error("AudioHardwareDestroyAggregateDevice", status));
    }
  }
  if (tap != 0) {
    if (const auto status = hw.destroy_process_tap(tap); status != pf::kAudioHardwareNoError) {
      record(status_error("AudioHardwareDestroyProcessTap", status));
    }
  }
  // A callback the hardware may still call holds this address: keep the memory for the rest of
  // the process rather than free it under the callback.
  if (callbacks_may_run) (void)shared_.release();

  if (!errors.empty()) return tesk::Error(errors);
  return {};
}

}  // namespace tesk_system_audio_cleanroom

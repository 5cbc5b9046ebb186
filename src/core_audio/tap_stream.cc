/*
 * Opens a system audio capture stream on a process tap read through an aggregate device, and takes
 * it apart again. open() creates the tap, reads its format, creates the aggregate device and
 * registers the I/O callback; start() runs the device and adds the format listener; stop() undoes
 * whatever exists. Each ID is stored as soon as it is made, so destroying a half-opened stream
 * cleans up. The callback state is shared with the hardware and has to outlive its last callback.
 */
#include "core_audio/tap_stream.h"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "core_audio/os_status.h"
#include "core_audio/os_version.h"
#include "core_audio/tap_callback.h"
#include "core_audio/tap_format.h"
#include "core_audio/uuid.h"

namespace tesk::core_audio {
namespace pf = tesk::platform;
namespace {

// Adding and removing the listener use this same address, function and state pointer, since Core
// Audio matches a removal by all of them.
constexpr pf::AudioObjectPropertyAddress kTapFormatAddress{
    pf::kAudioTapPropertyFormat, pf::kAudioObjectPropertyScopeGlobal, pf::kAudioObjectPropertyElementMain};
constexpr std::string_view kAddListener = "AudioObjectAddPropertyListener(kAudioTapPropertyFormat)";
constexpr std::string_view kRemoveListener = "AudioObjectRemovePropertyListener(kAudioTapPropertyFormat)";

// Callback state a failed teardown may leave the hardware calling into, kept for the rest of the
// process: held from a global that is never destroyed, so it is neither freed nor leaked.
void keep_for_the_process(std::unique_ptr<TapCallbackState> state) {
  // The lock covers streams that are stopped on different threads at the same time.
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::unique_ptr<TapCallbackState>>;
  const std::lock_guard lock(mutex);
  kept->push_back(std::move(state));
}

// The exclusion list for the tap: this process's audio object, when the lookup works.
std::vector<pf::AudioObjectID> own_process(pf::TapHardware& hw) {
  const auto read = hw.translate_pid_to_process_object(getpid());
  // A failed lookup, an unexpected size or a zero ID all give an empty list, so the tap is still
  // created but excludes no process.
  if (read.status == pf::kAudioHardwareNoError && read.size == sizeof(pf::AudioObjectID) && read.value != 0) {
    return {read.value};
  }
  return {};
}

// Reads the tap's format and checks it can be captured.
Result<TapFormat> read_tap_format(pf::TapHardware& hw, pf::AudioObjectID tap) {
  const auto read = hw.tap_format(tap);
  if (read.status != pf::kAudioHardwareNoError) {
    return status_error("AudioObjectGetPropertyData", read.status, read.reason);
  }
  // A short or long reply would leave the description partly filled or misread, so the size is
  // checked before its fields are used.
  if (read.size != sizeof(pf::AudioStreamBasicDescription)) {
    return Error("AudioObjectGetPropertyData returned " + std::to_string(read.size) + " bytes, expected " +
                 std::to_string(sizeof(pf::AudioStreamBasicDescription)));
  }
  auto format = validate_tap_format(read.value);
  if (!format) return Error("unsupported tap PCM format", format.error());
  return format;
}

class TapStream final : public pf::CaptureStream {
 public:
  TapStream(pf::TapHardware& hw, pf::CaptureSink& sink) : hw_(hw) { state_->sink = &sink; }
  // A destructor cannot return the teardown errors, so they are dropped; a caller who wants them
  // calls stop() first, after which this does nothing.
  ~TapStream() override { (void)stop(); }
  TapStream(const TapStream&) = delete;
  TapStream& operator=(const TapStream&) = delete;

  // Creates the tap and the aggregate device and registers the I/O callback; on failure the
  // caller destroys the stream, which removes what was made.
  Status open() {
    // The same UUID goes into the tap and into the aggregate's tap list, which is how the two are
    // joined.
    const std::string tap_uuid = new_uuid_string();
    pf::TapDescription description;
    description.exclude_processes = own_process(hw_);
    description.mono_global = true;
    description.uuid = tap_uuid;
    description.name = "tesk-cleanroom-tap-" + tap_uuid;
    description.is_private = true;
    const auto tap = hw_.create_process_tap(description);
    if (!tap.ok()) return status_error("AudioHardwareCreateProcessTap", tap.status, tap.reason);
    tap_id_ = tap.value;

    auto format = read_tap_format(hw_, tap_id_);
    if (!format) return format.error();
    // Kept as the reference that start() compares its second reading with.
    format_ = *format;

    const std::string aggregate_uuid = new_uuid_string();
    const nlohmann::json aggregate_description = {
        {"uid", aggregate_uuid},           {"name", "tesk-cleanroom-aggregate-" + aggregate_uuid},
        {"private", std::int32_t{1}},      {"taps", nlohmann::json::array({{{"uid", tap_uuid}}})},
        {"tapautostart", std::int32_t{0}},
    };
    const auto aggregate = hw_.create_aggregate_device(aggregate_description);
    if (!aggregate.ok()) return status_error("AudioHardwareCreateAggregateDevice", aggregate.status, aggregate.reason);
    aggregate_device_id_ = aggregate.value;

    // Filled in before the callback is registered, because the callback reads these fields without
    // a lock and the I/O procedure is given the state's address.
    state_->layout = format_.layout;
    state_->channels = format_.channels;
    state_->sample_rate = format_.sample_rate;
    const auto proc = hw_.create_io_proc_id(aggregate_device_id_, &tap_io_proc, state_.get());
    if (!proc.ok()) return status_error("AudioDeviceCreateIOProcID", proc.status, proc.reason);
    // Zero is the mark stop() uses for no callback registered, so a zero ID reported as success
    // has to be an error here.
    if (proc.value == 0) return Error("AudioDeviceCreateIOProcID returned a null IOProc ID");
    io_proc_id_ = proc.value;
    return {};
  }

  Status start() override {
    if (stopped_) return Error("the system audio stream was stopped");
    // A failure further down leaves the device running; nothing is undone here, and stop() or the
    // destructor does it.
    if (const auto started = hw_.device_start(aggregate_device_id_, io_proc_id_); !started.ok()) {
      return status_error("AudioDeviceStart", started.status, started.reason);
    }
    if (const auto added = hw_.add_property_listener(tap_id_, kTapFormatAddress, &tap_format_listener, state_.get());
        !added.ok()) {
      return status_error(kAddListener, added.status, added.reason);
    }
    listener_registered_ = true;
    // Reads the format again once the listener is in place. A change before that point shows up in
    // this comparison and a later one reaches the listener, so no gap is left between open() and
    // capture.
    auto again = read_tap_format(hw_, tap_id_);
    if (!again) return again.error();
    if (*again != format_) return Error("system audio format changed while capture was starting");
    return {};
  }

  std::uint32_t sample_rate() const override { return format_.sample_rate; }

  Status stop() override {
    // Makes a second call harmless: it returns success even if the first one reported errors.
    if (stopped_) return {};
    stopped_ = true;
    // The IDs are cleared as they are taken, so each object is released at most once. A zero means
    // that step was never reached and is skipped below.
    const pf::AudioDeviceIOProcID proc = std::exchange(io_proc_id_, 0);
    const pf::AudioObjectID aggregate = std::exchange(aggregate_device_id_, 0);
    const pf::AudioObjectID tap = std::exchange(tap_id_, 0);
    std::string errors;
    // Teardown carries on past a failure, so messages are collected and joined with "; " into one
    // error.
    const auto record = [&errors](const Error& error) {
      if (!errors.empty()) errors += "; ";
      errors += error.message();
    };
    bool callbacks_may_run = false;
    if (aggregate != 0 && proc != 0) {
      // A failed stop is recorded but does not by itself set callbacks_may_run; removing the I/O
      // procedure next is what decides whether the hardware can still call it.
      if (const auto status = hw_.device_stop(aggregate, proc); status != pf::kAudioHardwareNoError) {
        record(status_error("AudioDeviceStop", status));
      }
      if (const auto status = hw_.destroy_io_proc_id(aggregate, proc); status != pf::kAudioHardwareNoError) {
        record(status_error("AudioDeviceDestroyIOProcID", status));
        callbacks_may_run = true;
      }
    }
    if (tap != 0 && listener_registered_) {
      listener_registered_ = false;
      // Must come before the tap is destroyed, since the listener is registered on that object.
      if (const auto status = hw_.remove_property_listener(tap, kTapFormatAddress, &tap_format_listener, state_.get());
          status != pf::kAudioHardwareNoError) {
        record(status_error(kRemoveListener, status));
        callbacks_may_run = true;
      }
    }
    // The aggregate goes before the tap because its description lists the tap.
    if (aggregate != 0) {
      if (const auto status = hw_.destroy_aggregate_device(aggregate); status != pf::kAudioHardwareNoError) {
        record(status_error("AudioHardwareDestroyAggregateDevice", status));
      }
    }
    if (tap != 0) {
      if (const auto status = hw_.destroy_process_tap(tap); status != pf::kAudioHardwareNoError) {
        record(status_error("AudioHardwareDestroyProcessTap", status));
      }
    }
    if (callbacks_may_run) {
      // A callback the hardware may still call holds this address: keep the memory for the rest
      // of the process rather than free it under the callback, and keep the callback from
      // reaching a sink that may be gone.
      state_->halted.store(true);
      // Leaves state_ null. That is fine only because stopped_ is already set: start() refuses and
      // stop() returns early, so nothing reads it again.
      keep_for_the_process(std::move(state_));
    }
    if (!errors.empty()) return Error(errors);
    return {};
  }

 private:
  // Held by reference, and used again by the destructor, so the hardware must outlive the stream.
  pf::TapHardware& hw_;
  std::unique_ptr<TapCallbackState> state_ = std::make_unique<TapCallbackState>();
  TapFormat format_;
  pf::AudioDeviceIOProcID io_proc_id_ = 0;
  pf::AudioObjectID aggregate_device_id_ = 0;
  pf::AudioObjectID tap_id_ = 0;
  bool listener_registered_ = false;
  bool stopped_ = false;
};

}  // namespace

Result<std::unique_ptr<pf::CaptureStream>> open_tap_stream(pf::AudioBackend& hardware, pf::CaptureSink& sink) {
  pf::TapHardware& hw = hardware.tap();
  if (auto version = check_os_version(hw.os_product_version()); !version) return version.error();
  auto stream = std::make_unique<TapStream>(hw, sink);
  // The version is checked before any object is created, so that failure needs no cleanup, unlike
  // a failed open().
  if (auto opened = stream->open(); !opened) return opened.error();  // the destructor removes what was made
  return std::unique_ptr<pf::CaptureStream>(std::move(stream));
}

}  // namespace tesk::core_audio

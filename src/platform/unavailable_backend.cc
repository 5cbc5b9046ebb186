// A backend for a process whose TESK_AUDIO names nothing usable: every call fails, so the
// catalogue is empty and captures fail with the reason instead of the process exiting.

#include "platform/audio_backend.h"

namespace tesk::platform {
namespace {

// Holds one reason text and answers every call at once from it or from a constant, without
// touching any hardware. Calls returning a Result carry the reason as their error. The tap side is
// a nested object that reads the same text by reference, so both halves report the same cause.
class UnavailableBackend final : public AudioBackend {
 public:
  explicit UnavailableBackend(std::string reason) : reason_(std::move(reason)) {}

  // These six results are built from empty braces, so reason_ does not travel with them; a caller
  // that wants the text gets it from the Result calls below.
  StatusOr<AudioObjectID> default_input_device() override { return {}; }
  StatusOr<AudioObjectID> default_output_device() override { return {}; }
  StatusOr<std::vector<AudioObjectID>> device_ids() override { return {}; }
  StatusOr<std::vector<std::uint32_t>> input_stream_channels(AudioObjectID) override { return {}; }
  StatusOr<std::string> device_name(AudioObjectID) override { return {}; }
  StatusOr<std::uint32_t> transport_type(AudioObjectID) override { return {}; }

  Result<std::vector<StreamDeviceId>> stream_devices() override { return Error(reason_); }
  bool supports_input(const StreamDeviceId&) override { return false; }
  Result<std::string> stream_device_name(const StreamDeviceId&) override { return Error(reason_); }
  Result<StreamConfig> default_input_config(const StreamDeviceId&) override { return Error(reason_); }
  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamDeviceId&, const StreamConfig&,
                                                          InputDataCallback, InputErrorCallback) override {
    return Error(reason_);
  }

  // The reference points at a member, so it is valid only while this backend exists.
  TapHardware& tap() override { return taps_; }

 private:
  // Every tap call fails; calls that would create something carry the reason.
  class UnavailableTaps final : public TapHardware {
   public:
    explicit UnavailableTaps(const std::string& reason) : reason_(reason) {}
    // No value means that no version check applies, so a caller goes on to the create calls, which
    // do give the reason.
    std::optional<Result<std::string>> os_product_version() override { return std::nullopt; }
    SizedRead<AudioObjectID> translate_pid_to_process_object(pid_t) override { return {}; }
    StatusOr<AudioObjectID> create_process_tap(const TapDescription&) override {
      return {kAudioHardwareUnspecifiedError, 0, reason_};
    }
    // No create call here ever succeeds, so an id passed to this or the other destroy and listener
    // calls cannot have come from this object.
    TapStatus destroy_process_tap(AudioObjectID) override { return kAudioHardwareBadObjectError; }
    SizedRead<AudioStreamBasicDescription> tap_format(AudioObjectID) override {
      return {kAudioHardwareUnspecifiedError, 0, {}, reason_};
    }
    StatusOr<AudioObjectID> create_aggregate_device(const nlohmann::json&) override {
      return {kAudioHardwareUnspecifiedError, 0, reason_};
    }
    TapStatus destroy_aggregate_device(AudioObjectID) override { return kAudioHardwareBadObjectError; }
    StatusOr<AudioDeviceIOProcID> create_io_proc_id(AudioObjectID, AudioDeviceIOProc, void*) override {
      return {kAudioHardwareUnspecifiedError, 0, reason_};
    }
    TapStatus destroy_io_proc_id(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadObjectError; }
    TapStatus device_start(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadDeviceError; }
    TapStatus device_stop(AudioObjectID, AudioDeviceIOProcID) override { return kAudioHardwareBadDeviceError; }
    TapStatus add_property_listener(AudioObjectID, const AudioObjectPropertyAddress&, AudioObjectPropertyListenerProc,
                                    void*) override {
      return kAudioHardwareBadObjectError;
    }
    TapStatus remove_property_listener(AudioObjectID, const AudioObjectPropertyAddress&,
                                       AudioObjectPropertyListenerProc, void*) override {
      return kAudioHardwareBadObjectError;
    }

   private:
    // Refers to the enclosing backend's reason_ and does not own it. A copied or moved backend
    // would carry a reference to the old object's string, so keep the backend in place once it is
    // built.
    const std::string& reason_;
  };

  std::string reason_;
  // Declared after reason_, so the string is constructed before this member refers to it and is
  // destroyed after it.
  UnavailableTaps taps_{reason_};
};

}  // namespace

std::unique_ptr<AudioBackend> make_unavailable_backend(std::string reason) {
  return std::make_unique<UnavailableBackend>(std::move(reason));
}

}  // namespace tesk::platform

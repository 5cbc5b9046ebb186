#pragma once
// The process-tap side of the audio hardware: the OS version check, the process tap, the
// aggregate device wrapping it, the I/O proc that receives its audio, and the format listener.
// Each backend hands one out (AudioBackend::tap()); it lives as long as its backend.
//
// Threads: every method may be called from any thread at the same time as any other, but never
// from a real-time callback (an I/O proc or a listener). Methods that create or destroy objects
// may block on the hardware (a sound server, a stuck audio service) for as long as it takes.
// Failures are Core Audio statuses, with the backend's own reason when it has one
// (hardware_status.h); no method throws. Ids returned are owned by the caller, who destroys
// them with the matching destroy call.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/core_audio_types.h"
#include "platform/hardware_status.h"

namespace tesk::platform {

// A global tap that mixes every process except `exclude_processes` to mono.
struct TapDescription {
  std::vector<AudioObjectID> exclude_processes;  // process objects (see translate_pid_to_process_object)
  bool mono_global = true;
  std::string uuid;  // the tap's UUID string
  std::string name;
  bool is_private = false;
};

class TapHardware {
 public:
  virtual ~TapHardware() = default;

  // The raw "kern.osproductversion" text as the system returns it into a 64-byte buffer
  // (normally with its terminating NUL), an OS error when the read fails, or nothing on a
  // platform that has no such value (Linux: no version check applies). Does not block.
  virtual std::optional<Result<std::string>> os_product_version() = 0;
  // kAudioHardwarePropertyTranslatePIDToProcessObject with `pid` as qualifier.
  virtual SizedRead<AudioObjectID> translate_pid_to_process_object(pid_t pid) = 0;
  // AudioHardwareCreateProcessTap. May block.
  virtual StatusOr<AudioObjectID> create_process_tap(const TapDescription& description) = 0;
  // AudioHardwareDestroyProcessTap. Its listeners go with it.
  virtual TapStatus destroy_process_tap(AudioObjectID tap) = 0;
  // kAudioTapPropertyFormat of `tap`. May block.
  virtual SizedRead<AudioStreamBasicDescription> tap_format(AudioObjectID tap) = 0;
  // AudioHardwareCreateAggregateDevice with a description dictionary (keys "uid", "name",
  // "private", "taps" (array of {"uid"}), "tapautostart"; numbers are 32-bit integers).
  virtual StatusOr<AudioObjectID> create_aggregate_device(const nlohmann::json& description) = 0;
  // AudioHardwareDestroyAggregateDevice. Its I/O procs go with it.
  virtual TapStatus destroy_aggregate_device(AudioObjectID device) = 0;
  // AudioDeviceCreateIOProcID: registers `proc` with `client_data` for `device`. `proc` is called
  // on the hardware's real-time thread once the device is started; `client_data` stays the
  // caller's and must outlive the proc's registration.
  virtual StatusOr<AudioDeviceIOProcID> create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc,
                                                          void* client_data) = 0;
  // AudioDeviceDestroyIOProcID. Once it returns successfully, `proc` is not running and will not
  // run again; blocks until then.
  virtual TapStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  // AudioDeviceStart / AudioDeviceStop. Start may block on the hardware; stop blocks until the
  // I/O proc is not running.
  virtual TapStatus device_start(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  virtual TapStatus device_stop(AudioObjectID device, AudioDeviceIOProcID proc) = 0;
  // AudioObjectAddPropertyListener / AudioObjectRemovePropertyListener. The listener runs on a
  // hardware thread; after a successful remove it does not run again. `client_data` stays the
  // caller's.
  virtual TapStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                          AudioObjectPropertyListenerProc listener, void* client_data) = 0;
  virtual TapStatus remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerProc listener, void* client_data) = 0;
};

// The uid of each tap an aggregate-device description lists under "taps", in order; entries that
// are not {"uid": string} are skipped.
std::vector<std::string> listed_tap_uids(const nlohmann::json& description);

}  // namespace tesk::platform

#pragma once
// The process tap and aggregate device of the system-audio capture, on a server that has
// neither: the tap stands for the default sink's monitor source (what the machine plays, mixed
// to mono), the aggregate device for the tap, and starting an I/O proc opens a record stream
// on that monitor whose buffers go to the proc.
//
// The stream follows the default sink when the user switches outputs. The 'tfmt' listeners of a
// tap run when the default sink's sample rate stops matching the rate the tap last reported.

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tap_hardware.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_query.h"

namespace tesk::platform::pulse {

class TapObjects final : public TapHardware {
 public:
  explicit TapObjects(Connection& connection);
  // Closes every stream. The connection must already be shut down (no change notice runs).
  ~TapObjects() override;
  TapObjects(const TapObjects&) = delete;
  TapObjects& operator=(const TapObjects&) = delete;

  // No version check applies on Linux: nothing.
  std::optional<Result<std::string>> os_product_version() override;
  // The process object the pid stands for (pulse_mapping.h); never fails.
  SizedRead<AudioObjectID> translate_pid_to_process_object(pid_t pid) override;
  // The rest ask the server afresh; a failure to reach it is kAudioHardwareUnspecifiedError with
  // libpulse's text as the reason.
  StatusOr<AudioObjectID> create_process_tap(const TapDescription& description) override;
  TapStatus destroy_process_tap(AudioObjectID tap) override;
  SizedRead<AudioStreamBasicDescription> tap_format(AudioObjectID tap) override;
  StatusOr<AudioObjectID> create_aggregate_device(const nlohmann::json& description) override;
  TapStatus destroy_aggregate_device(AudioObjectID device) override;
  StatusOr<AudioDeviceIOProcID> create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc,
                                                  void* client_data) override;
  TapStatus destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc) override;
  TapStatus device_start(AudioObjectID device, AudioDeviceIOProcID proc) override;
  TapStatus device_stop(AudioObjectID device, AudioDeviceIOProcID proc) override;
  TapStatus add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                  AudioObjectPropertyListenerProc listener, void* client_data) override;
  TapStatus remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     AudioObjectPropertyListenerProc listener, void* client_data) override;

  // Loop thread, lock held: a sink or the server's defaults changed.
  void on_server_change(pa_context* context, pa_subscription_event_type_t event);

 private:
  struct Tap {
    std::string uuid;
    std::uint32_t sample_rate = 0;  // the rate last reported or announced for the tap
  };
  struct Aggregate {
    AudioObjectID tap = 0;
  };
  struct Listener {
    AudioObjectID object = 0;
    std::uint32_t selector = 0;
    AudioObjectPropertyListenerProc proc = nullptr;
    void* client_data = nullptr;
  };
  class IoProc;

  IoProc* find_proc(AudioObjectID device, AudioDeviceIOProcID proc);
  // Loop thread: the default sink is now `sink`.
  void apply_default_sink(pa_context* context, const DeviceInfo& sink);
  static void on_defaults(pa_context* context, const pa_server_info* info, void* self);
  static void on_default_sink(pa_context* context, const pa_sink_info* info, int eol, void* self);

  Connection& connection_;
  // Serialises the operations above (they wait on the server with the loop lock released).
  // Taken before the loop lock and never on the loop thread.
  std::mutex mutex_;

  // Read under the loop lock; changed with both mutex_ and the loop lock held.
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<AudioDeviceIOProcID, std::unique_ptr<IoProc>> procs_;
  std::vector<Listener> listeners_;
  std::uint32_t next_tap_ = 0;
  std::uint32_t next_aggregate_ = 0;
  AudioDeviceIOProcID next_proc_ = 1;
};

}  // namespace tesk::platform::pulse

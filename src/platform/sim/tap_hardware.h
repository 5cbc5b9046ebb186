#pragma once
// The simulated process-tap side: taps, aggregate devices, I/O procs and property listeners,
// driven by the "tap" part of the scenario, and the OS version and process lookup it reads.
//
// A tap keeps the scenario's tap definition as it was when the tap was created; its aggregate
// device, I/O procs and listeners follow that definition. Every method is thread-safe. Shared
// state is guarded by one mutex that is never held while a simulation thread is joined or a
// user callback runs, so a callback may call back into the hardware while it is being stopped.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/sim/io_proc_runner.h"
#include "platform/sim/scenario.h"
#include "platform/sim/signal.h"
#include "platform/sim/sim_thread.h"
#include "platform/tap_hardware.h"

namespace tesk::platform::sim {

class SimTapHardware final : public TapHardware {
 public:
  explicit SimTapHardware(std::string scenario_path);
  // Stops every simulation thread still running.
  ~SimTapHardware() override;
  SimTapHardware(const SimTapHardware&) = delete;
  SimTapHardware& operator=(const SimTapHardware&) = delete;

  // The scenario's "os_version" (EIO when the file cannot be read, ENOENT when it has none).
  std::optional<Result<std::string>> os_product_version() override;
  SizedRead<AudioObjectID> translate_pid_to_process_object(pid_t pid) override;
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

 private:
  struct Tap {
    std::shared_ptr<const TapDef> def;
    SignalCursor signal;
    std::string uuid;
    unsigned format_reads = 0;
  };
  struct Aggregate {
    AudioObjectID tap = 0;
    std::shared_ptr<const TapDef> def;
    SignalCursor signal;
  };
  struct IoProc {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* client_data = nullptr;
    std::shared_ptr<const TapDef> def;
    SignalCursor signal;
    // Serialises start, stop and destruction of this proc; held while its thread is joined,
    // never by the thread itself.
    std::mutex control;
    bool retired = false;                  // destroyed, or its device destroyed (under `control`)
    std::unique_ptr<IoProcRunner> runner;  // under `control`
  };
  struct Listener {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc = nullptr;
    void* client_data = nullptr;
    std::shared_ptr<const TapDef> def;
    std::unique_ptr<SimThread> notifier;  // fires the format change, when the scenario has one
  };

  std::shared_ptr<IoProc> find_io_proc(AudioObjectID device, AudioDeviceIOProcID proc, OSStatus& status);
  static void stop_io_proc(IoProc& io_proc, bool retire);

  const std::string scenario_path_;
  std::mutex mutex_;
  AudioObjectID next_object_ = 1000;
  AudioDeviceIOProcID next_io_proc_ = 1;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<AudioDeviceIOProcID, std::shared_ptr<IoProc>> io_procs_;
  std::list<std::shared_ptr<Listener>> listeners_;
};

}  // namespace tesk::platform::sim

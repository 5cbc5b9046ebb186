/*
 * Plays the audio system's part in process capture, with results and failures chosen by a
 * scenario. Creating a tap loads the scenario and opens its signal; an aggregate device copies
 * both from the tap, an I/O proc copies them from the device, and starting the proc hands them to
 * a runner. Objects are looked up by id under `mutex_`, while threads are joined only after it is
 * released. Several calls do their work and still return the scenario's failure status, so a
 * failed teardown here does not mean that the object still exists.
 */
#include "platform/sim/tap_hardware.h"

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/host_clock.h"
#include "platform/sim/sim_record.h"

namespace tesk::platform::sim {
namespace {

// The format a tap reports: packed 32-bit float PCM as the tap keys describe it, then the
// scenario's overrides field by field.
AudioStreamBasicDescription tap_asbd(const TapDef& tap, const AsbdOverride& o) {
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = tap.sample_rate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  if (tap.non_interleaved) asbd.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  // Without interleaving each channel has its own buffer, so a frame takes 4 bytes there.
  // Interleaved stereo takes 4 * 2 = 8.
  const std::uint32_t stride = tap.non_interleaved ? 4 : 4 * tap.channels;
  asbd.mBytesPerPacket = stride;
  asbd.mFramesPerPacket = 1;
  asbd.mBytesPerFrame = stride;
  asbd.mChannelsPerFrame = tap.channels;
  asbd.mBitsPerChannel = 32;

  // Overrides are applied as given and nothing is recomputed from them: changing only
  // channels_per_frame from 2 to 1 leaves an interleaved stride at 8 bytes. A scenario can
  // therefore describe a format that contradicts itself.
  if (o.sample_rate) asbd.mSampleRate = *o.sample_rate;
  if (o.format_id) asbd.mFormatID = *o.format_id;
  if (o.format_flags) asbd.mFormatFlags = *o.format_flags;
  if (o.bits_per_channel) asbd.mBitsPerChannel = *o.bits_per_channel;
  if (o.frames_per_packet) asbd.mFramesPerPacket = *o.frames_per_packet;
  if (o.bytes_per_frame) asbd.mBytesPerFrame = *o.bytes_per_frame;
  if (o.bytes_per_packet) asbd.mBytesPerPacket = *o.bytes_per_packet;
  if (o.channels_per_frame) asbd.mChannelsPerFrame = *o.channels_per_frame;
  return asbd;
}

bool same_address(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

}  // namespace

SimTapHardware::SimTapHardware(std::string scenario_path) : scenario_path_(std::move(scenario_path)) {}

SimTapHardware::~SimTapHardware() {
  std::vector<std::shared_ptr<IoProc>> procs;
  std::vector<std::unique_ptr<SimThread>> notifiers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, p] : io_procs_) procs.push_back(p);
    // Only the threads are taken out. They are joined below without `mutex_`, because a callback
    // in progress may need that mutex before it can return.
    for (auto& l : listeners_) notifiers.push_back(std::move(l->notifier));
  }
  for (auto& p : procs) stop_io_proc(*p, /*retire=*/true);
  notifiers.clear();
}

std::optional<Result<std::string>> SimTapHardware::os_product_version() {
  // The file is read again on each call, so a scenario rewritten during a run shows up in the next
  // answer, whereas existing taps keep the definition they were created with.
  auto scenario = load_scenario(scenario_path_);
  if (!scenario) return Result<std::string>(Error::os(EIO));
  if (!scenario->os_version) return Result<std::string>(Error::os(ENOENT));
  // As the system returns it: the text and its terminating NUL.
  return Result<std::string>(*scenario->os_version + '\0');
}

SizedRead<AudioObjectID> SimTapHardware::translate_pid_to_process_object(pid_t) {
  record_call("AudioObjectGetPropertyData(kAudioHardwarePropertyTranslatePIDToProcessObject)");
  auto scenario = load_scenario(scenario_path_);
  if (!scenario) return {};
  // The pid plays no part in the answer. The size comes from the scenario too, so it need not
  // match the size of an object id.
  if (!scenario->pid_translation) return {kAudioHardwareUnknownPropertyError, 0, 0};
  return {kAudioHardwareNoError, scenario->pid_object_size, scenario->pid_object};
}

StatusOr<AudioObjectID> SimTapHardware::create_process_tap(const TapDescription& description) {
  record_call("AudioHardwareCreateProcessTap");
  record_tap_description(description);
  auto scenario = load_scenario(scenario_path_);
  if (!scenario) return {kAudioHardwareUnspecifiedError, 0, scenario.error().chain()};
  const TapDef& def = scenario->tap;
  // A stuck audio service: the call blocks before it answers.
  if (def.create_delay_nanos > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(def.create_delay_nanos));
  if (def.create_status != kAudioHardwareNoError) return {def.create_status, 0};
  // Opening the signal here makes a bad one fail the tap's creation, before an id is used up or
  // anything is stored.
  auto signal = SignalCursor::open(def.signal, def.sample_rate);
  if (!signal) return {kAudioHardwareUnspecifiedError, 0, signal.error().chain()};

  std::lock_guard lock(mutex_);
  // Taps and aggregate devices draw from one counter, so their ids never coincide: a first tap
  // gets 1000 and a device made next gets 1001.
  const AudioObjectID id = next_object_++;
  taps_.emplace(id, Tap{std::make_shared<const TapDef>(def), std::move(*signal), description.uuid});
  return {kAudioHardwareNoError, id};
}

TapStatus SimTapHardware::destroy_process_tap(AudioObjectID tap) {
  record_call("AudioHardwareDestroyProcessTap");
  std::vector<std::unique_ptr<SimThread>> notifiers;
  OSStatus status = kAudioHardwareNoError;
  {
    std::lock_guard lock(mutex_);
    const auto it = taps_.find(tap);
    if (it == taps_.end()) return kAudioHardwareBadObjectError;
    // Read before the erase, which may drop the definition. The tap goes even when this status is
    // a failure, while devices built on it carry on with their own reference.
    status = it->second.def->destroy_tap_status;
    taps_.erase(it);
    // A listener left on a destroyed tap is never notified.
    for (auto& l : listeners_) {
      // The listener's entry stays in `listeners_` without its thread, so remove_property_listener
      // still finds it after the tap is gone.
      if (l->object == tap) notifiers.push_back(std::move(l->notifier));
    }
  }
  notifiers.clear();  // joins, outside the lock
  return status;
}

SizedRead<AudioStreamBasicDescription> SimTapHardware::tap_format(AudioObjectID tap) {
  record_call("AudioObjectGetPropertyData(kAudioTapPropertyFormat)");
  std::lock_guard lock(mutex_);
  const auto it = taps_.find(tap);
  if (it == taps_.end()) return {kAudioHardwareBadObjectError, 0, {}};
  Tap& t = it->second;
  const TapDef& def = *t.def;
  ++t.format_reads;
  // Reads are counted per tap: the first uses `asbd`, and the second and later ones use
  // `asbd_second` when the scenario has it. This lets a format differ between two reads with no
  // notification. A read that reports a failing status counts too.
  const AsbdOverride& o = (t.format_reads >= 2 && def.asbd_second) ? *def.asbd_second : def.asbd;
  return {def.format_status, def.format_size, tap_asbd(def, o)};
}

StatusOr<AudioObjectID> SimTapHardware::create_aggregate_device(const nlohmann::json& description) {
  record_call("AudioHardwareCreateAggregateDevice");
  record_aggregate_description(description);
  const auto uids = listed_tap_uids(description);

  std::lock_guard lock(mutex_);
  // The first listed uid that belongs to a live tap decides the outcome, and uids without one are
  // skipped. Given "a" and "b" with only "b" live, the device is built on "b"; if that tap's
  // scenario refuses, no later uid is tried.
  for (const auto& uid : uids) {
    for (const auto& [tap_id, tap] : taps_) {
      if (tap.uuid != uid) continue;
      if (tap.def->aggregate_status != kAudioHardwareNoError) return {tap.def->aggregate_status, 0};
      const AudioObjectID id = next_object_++;
      aggregates_.emplace(id, Aggregate{tap_id, tap.def, tap.signal});
      return {kAudioHardwareNoError, id};
    }
  }
  // An aggregate without a live tap has nothing to capture.
  return {kAudioHardwareBadObjectError, 0};
}

TapStatus SimTapHardware::destroy_aggregate_device(AudioObjectID device) {
  record_call("AudioHardwareDestroyAggregateDevice");
  std::vector<std::shared_ptr<IoProc>> procs;
  OSStatus status = kAudioHardwareNoError;
  {
    std::lock_guard lock(mutex_);
    const auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return kAudioHardwareBadObjectError;
    status = it->second.def->destroy_aggregate_status;
    aggregates_.erase(it);
    for (auto& [id, p] : io_procs_) {
      // Procs are retired but stay in `io_procs_`. Later calls on them fail at the device check in
      // find_io_proc, and a start that had already found its proc is turned away by `retired`.
      if (p->device == device) procs.push_back(p);
    }
  }
  for (auto& p : procs) stop_io_proc(*p, /*retire=*/true);
  return status;
}

StatusOr<AudioDeviceIOProcID> SimTapHardware::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc,
                                                                void* client_data) {
  record_call("AudioDeviceCreateIOProcID");
  std::lock_guard lock(mutex_);
  const auto it = aggregates_.find(device);
  if (it == aggregates_.end()) return {kAudioHardwareBadDeviceError, 0};
  const Aggregate& aggregate = it->second;
  if (aggregate.def->io_proc_status != kAudioHardwareNoError) return {aggregate.def->io_proc_status, 0};
  if (proc == nullptr) return {kAudioHardwareIllegalOperationError, 0};
  // Success with a null id, and nothing registered. Real ids start at 1, so 0 never names a proc.
  if (aggregate.def->io_proc_null) return {kAudioHardwareNoError, 0};
  auto p = std::make_shared<IoProc>();
  p->device = device;
  p->proc = proc;
  p->client_data = client_data;
  p->def = aggregate.def;
  p->signal = aggregate.signal;
  const AudioDeviceIOProcID id = next_io_proc_++;
  io_procs_.emplace(id, std::move(p));
  return {kAudioHardwareNoError, id};
}

std::shared_ptr<SimTapHardware::IoProc> SimTapHardware::find_io_proc(AudioObjectID device, AudioDeviceIOProcID proc,
                                                                     OSStatus& status) {
  // Fills `status` only on failure. The shared pointer it returns keeps the proc alive after
  // `mutex_` is released, even if another thread erases it from the map meanwhile.
  std::lock_guard lock(mutex_);
  if (!aggregates_.contains(device)) {
    status = kAudioHardwareBadDeviceError;
    return nullptr;
  }
  const auto it = io_procs_.find(proc);
  // An id that exists but belongs to another device is treated as unknown.
  if (it == io_procs_.end() || it->second->device != device) {
    status = kAudioHardwareBadObjectError;
    return nullptr;
  }
  return it->second;
}

void SimTapHardware::stop_io_proc(IoProc& io_proc, bool retire) {
  // Takes `control` and not `mutex_`, so joining one proc's thread does not block calls on other
  // objects. With no runner the reset does nothing, which makes repeated stops harmless.
  std::lock_guard lock(io_proc.control);
  if (retire) io_proc.retired = true;
  io_proc.runner.reset();  // joins: the proc is not running and will not run again
}

TapStatus SimTapHardware::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc) {
  record_call("AudioDeviceDestroyIOProcID");
  OSStatus status = kAudioHardwareNoError;
  auto p = find_io_proc(device, proc, status);
  if (!p) return status;
  status = p->def->destroy_io_proc_status;
  // Retiring comes before the erase because a concurrent device_start may already hold this proc.
  // If it got `control` first, its runner is joined here; if it comes second, it sees `retired`
  // and starts nothing.
  stop_io_proc(*p, /*retire=*/true);
  {
    std::lock_guard lock(mutex_);
    io_procs_.erase(proc);
  }
  // The caller cannot know the proc is gone, so it keeps its client data alive: keep it reachable.
  if (status != kAudioHardwareNoError) retain_forever(p->client_data);
  return status;
}

TapStatus SimTapHardware::device_start(AudioObjectID device, AudioDeviceIOProcID proc) {
  record_call("AudioDeviceStart");
  OSStatus status = kAudioHardwareNoError;
  auto p = find_io_proc(device, proc, status);
  if (!p) return status;
  if (p->def->start_status != kAudioHardwareNoError) return p->def->start_status;
  // Held from the check through the creation, so two simultaneous starts cannot make two runners.
  // Starting a proc that already has one succeeds and changes nothing.
  std::lock_guard lock(p->control);
  if (p->retired) return kAudioHardwareBadObjectError;
  if (!p->runner) {
    // The runner gets a bare pointer to the definition. That holds because the IoProc owns a
    // reference and, with `runner` declared after `def`, destroys the runner first.
    p->runner = std::make_unique<IoProcRunner>(IoProcSetup{device, p->proc, p->client_data, p->def.get()}, p->signal);
  }
  return kAudioHardwareNoError;
}

TapStatus SimTapHardware::device_stop(AudioObjectID device, AudioDeviceIOProcID proc) {
  record_call("AudioDeviceStop");
  OSStatus status = kAudioHardwareNoError;
  auto p = find_io_proc(device, proc, status);
  if (!p) return status;
  stop_io_proc(*p, /*retire=*/false);  // a stop told to fail still stops, so no thread outlives a test
  return p->def->stop_status;
}

TapStatus SimTapHardware::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                AudioObjectPropertyListenerProc listener, void* client_data) {
  record_call("AudioObjectAddPropertyListener");
  std::lock_guard lock(mutex_);
  const auto it = taps_.find(object);
  if (it == taps_.end()) return kAudioHardwareBadObjectError;
  const auto& def = it->second.def;
  if (def->add_listener_status != kAudioHardwareNoError) return def->add_listener_status;
  if (listener == nullptr) return kAudioHardwareIllegalOperationError;

  auto l = std::make_shared<Listener>();
  l->object = object;
  l->address = address;
  l->proc = listener;
  l->client_data = client_data;
  l->def = def;
  // Only the selector is compared, so a format listener registered with another scope or element
  // is notified too. Other listeners are recorded but get no thread.
  if (def->format_change_after_nanos && address.mSelector == kAudioTapPropertyFormat) {
    // The delay runs from registration: added at host time 5,000,000,000 with a delay of
    // 250,000,000, the listener fires at 5,250,000,000. It fires once, since the body then
    // returns.
    const std::uint64_t fire_at = host_time_now() + *def->format_change_after_nanos;
    // Captures plain values and not the Listener, so the thread does not depend on that entry's
    // lifetime.
    l->notifier = std::make_unique<SimThread>([object, listener, client_data, fire_at](SimThread& thread) {
      // False means a stop came first, and the listener must then not be called.
      if (!thread.sleep_until(fire_at)) return;
      const AudioObjectPropertyAddress changed{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
      CallbackScope scope;
      listener(object, 1, &changed, client_data);
    });
  }
  // `mutex_` is still held, so a listener that fires at once and calls back into the hardware
  // waits until its registration is listed.
  listeners_.push_back(std::move(l));
  return kAudioHardwareNoError;
}

TapStatus SimTapHardware::remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   AudioObjectPropertyListenerProc listener, void* client_data) {
  record_call("AudioObjectRemovePropertyListener");
  std::shared_ptr<Listener> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      const Listener& l = **it;
      // All four parts must match what was registered. A registration made twice has two entries,
      // and each call removes the earliest one left.
      if (l.object == object && same_address(l.address, address) && l.proc == listener &&
          l.client_data == client_data) {
        removed = *it;
        listeners_.erase(it);
        break;
      }
    }
  }
  if (!removed) return kAudioHardwareBadObjectError;
  removed->notifier.reset();  // joins: the listener is not running and will not run again
  const OSStatus status = removed->def->remove_listener_status;
  // The listener is gone by now, but a caller told otherwise may keep its client data alive for
  // good, so it is kept reachable as in destroy_io_proc_id.
  if (status != kAudioHardwareNoError) retain_forever(client_data);
  return status;
}

}  // namespace tesk::platform::sim

/*
 * Emulates process taps and aggregate devices with libpulse record streams. Objects are plain map
 * entries that build on one another: an aggregate needs a tap, an I/O proc needs an aggregate, and
 * device_start follows that chain back to open a mono float stream on the default sink's monitor.
 * Its data then reaches the proc through on_record. Operations that touch the maps take mutex_,
 * then the loop lock. Server changes arrive on the loop thread without mutex_ and pass through two
 * asynchronous queries to apply_default_sink, which updates rates, runs listeners and moves
 * streams.
 */
#include "platform/pulse/pulse_tap.h"

#include <pulse/channelmap.h>

#include <algorithm>
#include <utility>

#include "platform/host_clock.h"
#include "platform/pulse/pulse_mapping.h"
#include "platform/pulse/pulse_record_stream.h"

namespace tesk::platform::pulse {

// A registered I/O proc; while started, the record stream on the monitor feeds it.
class TapObjects::IoProc final : public RecordSink {
 public:
  IoProc(AudioObjectID device, AudioDeviceIOProc proc, void* client_data)
      : device_(device), proc_(proc), client_data_(client_data) {}

  AudioObjectID device() const { return device_; }
  // Hands out the owning pointer itself, so that device_start can fill it and device_stop can
  // empty it. It is null until the first start and after a stop.
  std::unique_ptr<RecordStream>& stream() { return stream_; }

 private:
  // Runs on the loop thread with the loop lock held. The buffer list and both time stamps live on
  // this stack frame, so the proc must copy what it wants to keep before it returns.
  void on_record(const void* data, std::size_t bytes, std::int64_t first_frame_nanos, bool) override {
    AudioBuffer buffer;
    buffer.mNumberChannels = 1;
    buffer.mDataByteSize = static_cast<std::uint32_t>(bytes);
    buffer.mData = const_cast<void*>(data);  // the proc only reads input buffers
    AudioBufferList input;
    input.mNumberBuffers = 1;
    input.mBuffers = &buffer;

    AudioTimeStamp now;
    now.mHostTime = host_time_now();
    now.mFlags = kAudioTimeStampHostTimeValid;
    AudioTimeStamp input_time;
    input_time.mSampleTime = sample_time_;
    // A negative time is raised to 0 first, because the unsigned cast would turn -1 into a huge
    // time far in the future.
    input_time.mHostTime = nanos_to_host_time(static_cast<std::uint64_t>(std::max<std::int64_t>(first_frame_nanos, 0)));
    input_time.mFlags = kAudioTimeStampHostTimeValid | kAudioTimeStampSampleTimeValid;
    // The stream is mono, so one float is one frame: 1920 bytes advance the sample time by 480.
    // Stopping does not reset it, so a restarted proc continues from the old count.
    sample_time_ += static_cast<double>(bytes / sizeof(float));

    // The output list and output time are null because a tap delivers input only.
    proc_(device_, &now, &input, &input_time, nullptr, nullptr, client_data_);
  }

  // The tap has no way to report a failure: the proc just receives nothing more.
  void on_record_failed(std::string_view) override {}

  const AudioObjectID device_;
  const AudioDeviceIOProc proc_;
  void* const client_data_;
  std::unique_ptr<RecordStream> stream_;  // destroyed under the loop lock
  double sample_time_ = 0;
};

namespace {

// Static storage matters here: apply_default_sink passes listeners a pointer to this address.
constexpr AudioObjectPropertyAddress kTapFormatAddress{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                                       kAudioObjectPropertyElementMain};

// A failure libpulse or the server reported (no connection, a refused stream), with its text as
// the reason.
template <class T>
T failure(const Error& error) {
  // Value initialisation leaves the payload empty beside the error. It works for both StatusOr and
  // SizedRead, which share the status and reason fields.
  T failed{};
  failed.status = kAudioHardwareUnspecifiedError;
  failed.reason = error.chain();
  return failed;
}

TapStatus failure_status(const Error& error) { return {kAudioHardwareUnspecifiedError, error.chain()}; }

}  // namespace

TapObjects::TapObjects(Connection& connection) : connection_(connection) {}

std::optional<Result<std::string>> TapObjects::os_product_version() { return std::nullopt; }

SizedRead<AudioObjectID> TapObjects::translate_pid_to_process_object(pid_t pid) {
  return {kAudioHardwareNoError, sizeof(AudioObjectID), process_object_id(pid)};
}

TapObjects::~TapObjects() {
  // Declared before the lock, this pointer is released after it, so the loop outlives the unlock.
  const std::shared_ptr<Loop> loop = connection_.existing_loop();
  if (!loop) return;
  const std::lock_guard guard(mutex_);
  const LoopLock lock(*loop);
  // Cleared by hand because the members are destroyed after this body ends, when the loop lock is
  // already released.
  procs_.clear();
}

// Requires a default sink at creation time, and its rate becomes the baseline that
// apply_default_sink compares later changes with.
StatusOr<AudioObjectID> TapObjects::create_process_tap(const TapDescription& description) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure<StatusOr<AudioObjectID>>(loop.error());
  const LoopLock lock(**loop);
  auto context = connection_.connect(**loop);
  if (!context) return failure<StatusOr<AudioObjectID>>(context.error());
  auto sink = query_default_sink(**loop, context->get());
  if (!sink) return failure<StatusOr<AudioObjectID>>(sink.error());
  if (!*sink) return {kAudioHardwareBadDeviceError, {}};
  // The counter moves on only once an id was made, and it never goes back when a tap is destroyed.
  const auto id = object_id(ObjectKind::tap, next_tap_);
  if (!id) return {};
  ++next_tap_;
  taps_[*id] = Tap{description.uuid, (*sink)->sample_spec.rate};
  return {kAudioHardwareNoError, *id};
}

TapStatus TapObjects::destroy_process_tap(AudioObjectID tap) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure_status(loop.error());
  const LoopLock lock(**loop);
  if (taps_.erase(tap) == 0) return kAudioHardwareBadObjectError;
  // Listeners go with their tap, but aggregates built on it stay. Starting a stopped proc on such
  // an aggregate then gives kAudioHardwareBadDeviceError.
  std::erase_if(listeners_, [tap](const Listener& listener) { return listener.object == tap; });
  return kAudioHardwareNoError;
}

SizedRead<AudioStreamBasicDescription> TapObjects::tap_format(AudioObjectID tap) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure<SizedRead<AudioStreamBasicDescription>>(loop.error());
  const LoopLock lock(**loop);
  if (!taps_.contains(tap)) return {kAudioHardwareBadObjectError, 0, {}};
  auto context = connection_.connect(**loop);
  if (!context) return failure<SizedRead<AudioStreamBasicDescription>>(context.error());
  auto sink = query_default_sink(**loop, context->get());
  if (!sink) return failure<SizedRead<AudioStreamBasicDescription>>(sink.error());
  if (!*sink) return {kAudioHardwareBadDeviceError, 0, {}};
  // Storing the reported rate decides which notices count as changes: after 48000 is reported
  // here, a notice with 48000 stays silent and one with 44100 runs the listeners. device_start
  // also records at the stored rate.
  const std::uint32_t rate = (*sink)->sample_spec.rate;
  taps_[tap].sample_rate = rate;  // still there: only calls holding mutex_ remove taps
  return {kAudioHardwareNoError, sizeof(AudioStreamBasicDescription), tap_stream_format(rate)};
}

StatusOr<AudioObjectID> TapObjects::create_aggregate_device(const nlohmann::json& description) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure<StatusOr<AudioObjectID>>(loop.error());
  const LoopLock lock(**loop);
  // The first listed uid that belongs to a known tap wins and later ones are not looked at. With
  // uids A and B listed and just B known, the aggregate covers B. An empty list ends in
  // kAudioHardwareBadObjectError.
  for (const auto& uid : listed_tap_uids(description)) {
    const auto tap =
        std::find_if(taps_.begin(), taps_.end(), [&uid](const auto& entry) { return entry.second.uuid == uid; });
    if (tap == taps_.end()) continue;
    const auto id = object_id(ObjectKind::aggregate, next_aggregate_);
    if (!id) return {};
    ++next_aggregate_;
    aggregates_[*id] = Aggregate{tap->first};
    return {kAudioHardwareNoError, *id};
  }
  return {kAudioHardwareBadObjectError, {}};
}

TapStatus TapObjects::destroy_aggregate_device(AudioObjectID device) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure_status(loop.error());
  const LoopLock lock(**loop);
  if (aggregates_.erase(device) == 0) return kAudioHardwareBadObjectError;
  // Dropping a proc destroys the stream it owns, so recording on this device ends here without a
  // prior device_stop. The loop lock keeps on_record from running meanwhile.
  std::erase_if(procs_, [device](const auto& entry) { return entry.second->device() == device; });
  return kAudioHardwareNoError;
}

StatusOr<AudioDeviceIOProcID> TapObjects::create_io_proc_id(AudioObjectID device, AudioDeviceIOProc proc,
                                                            void* client_data) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure<StatusOr<AudioDeviceIOProcID>>(loop.error());
  const LoopLock lock(**loop);
  if (!aggregates_.contains(device)) return {kAudioHardwareBadDeviceError, 0};
  if (proc == nullptr) return {kAudioHardwareUnspecifiedError, 0};
  // Ids count up from 1, which keeps them apart from the 0 in the error returns. Registering
  // records nothing yet; that begins with device_start.
  const AudioDeviceIOProcID id = next_proc_++;
  procs_[id] = std::make_unique<IoProc>(device, proc, client_data);
  return {kAudioHardwareNoError, id};
}

TapStatus TapObjects::destroy_io_proc_id(AudioObjectID device, AudioDeviceIOProcID proc) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure_status(loop.error());
  const LoopLock lock(**loop);
  // The id must belong to this device; one registered on another device is refused and stays in
  // place.
  if (find_proc(device, proc) == nullptr) return kAudioHardwareBadObjectError;
  procs_.erase(proc);
  return kAudioHardwareNoError;
}

TapStatus TapObjects::device_start(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure_status(loop.error());
  const LoopLock lock(**loop);
  // Only calls holding mutex_ add or remove objects, so these stay valid across the waits below.
  IoProc* proc = find_proc(device, proc_id);
  if (proc == nullptr) return kAudioHardwareBadObjectError;
  // Starting a running proc succeeds without doing anything. A stream that is no longer alive
  // falls through and is replaced by a new one below.
  if (proc->stream() && proc->stream()->alive()) return kAudioHardwareNoError;
  const auto aggregate = aggregates_.find(device);
  if (aggregate == aggregates_.end()) return kAudioHardwareBadObjectError;
  const auto tap = taps_.find(aggregate->second.tap);
  if (tap == taps_.end()) return kAudioHardwareBadDeviceError;

  auto context = connection_.connect(**loop);
  if (!context) return failure_status(context.error());
  auto sink = query_default_sink(**loop, context->get());
  if (!sink) return failure_status(sink.error());
  if (!*sink || (*sink)->monitor_source.empty()) return kAudioHardwareBadDeviceError;

  RecordOptions options;
  options.source = (*sink)->monitor_source;
  // Uses the rate stored for the tap rather than the sink's current one, so the buffers match the
  // format last reported, and the server resamples if the two differ. on_record relies on the
  // single float channel.
  options.sample_format = pa_sample_spec{PA_SAMPLE_FLOAT32NE, tap->second.sample_rate, 1};
  pa_channel_map_init_mono(&options.map);
  options.media_name = "tesk system audio";
  options.movable = true;
  auto stream = RecordStream::open(**loop, context->get(), std::move(options), *proc);
  if (!stream) return failure_status(stream.error());
  // The stream is handed to the proc only once it runs. If this fails, the new stream is closed on
  // return, still under the loop lock, and the proc keeps what it had.
  if (auto running = (*stream)->set_running(true); !running) return failure_status(running.error());
  proc->stream() = std::move(stream).value();
  return kAudioHardwareNoError;
}

TapStatus TapObjects::device_stop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure_status(loop.error());
  const LoopLock lock(**loop);
  IoProc* proc = find_proc(device, proc_id);
  if (proc == nullptr) return kAudioHardwareBadObjectError;
  // The proc runs on the loop thread under the lock we hold: it is not running now, and the
  // stream's callbacks are gone once it is destroyed.
  proc->stream().reset();
  return kAudioHardwareNoError;
}

TapStatus TapObjects::add_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           AudioObjectPropertyListenerProc listener, void* client_data) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure_status(loop.error());
  const LoopLock lock(**loop);
  if (!taps_.contains(object)) return kAudioHardwareBadObjectError;
  if (address.mSelector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
  if (listener == nullptr) return kAudioHardwareUnspecifiedError;
  // Duplicates are not merged: a listener added twice runs twice per rate change and has to be
  // removed twice.
  listeners_.push_back(Listener{object, address.mSelector, listener, client_data});
  return kAudioHardwareNoError;
}

TapStatus TapObjects::remove_property_listener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              AudioObjectPropertyListenerProc listener, void* client_data) {
  const std::lock_guard guard(mutex_);
  auto loop = connection_.loop();
  if (!loop) return failure_status(loop.error());
  const LoopLock lock(**loop);
  if (!taps_.contains(object)) return kAudioHardwareBadObjectError;
  // The client data is compared too, since one function may be registered several times with
  // different data.
  const auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == object && l.selector == address.mSelector && l.proc == listener && l.client_data == client_data;
  });
  if (found == listeners_.end()) return kAudioHardwareUnknownPropertyError;
  listeners_.erase(found);
  return kAudioHardwareNoError;
}

TapObjects::IoProc* TapObjects::find_proc(AudioObjectID device, AudioDeviceIOProcID proc) {
  const auto found = procs_.find(proc);
  // An id paired with the wrong device is treated like an unknown id, so callers need a single
  // null check.
  if (found == procs_.end() || found->second->device() != device) return nullptr;
  return found->second.get();
}

void TapObjects::on_server_change(pa_context* context, pa_subscription_event_type_t event) {
  // The facility is a number, not a bit, and PA_SUBSCRIPTION_EVENT_SINK is 0, so the masked value
  // has to be compared. The kind of change (new, changed, removed) does not matter, as the default
  // sink is asked for again.
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SERVER) return;
  if (taps_.empty()) return;
  // Cannot wait on the loop thread: ask, and act in the answers' callbacks.
  const OperationPtr asked(pa_context_get_server_info(context, &TapObjects::on_defaults, this));
}

void TapObjects::on_defaults(pa_context* context, const pa_server_info* info, void* self) {
  // Without a default sink the chain stops here, and rates and streams stay as they were.
  if (info == nullptr || info->default_sink_name == nullptr) return;
  const OperationPtr asked(
      pa_context_get_sink_info_by_name(context, info->default_sink_name, &TapObjects::on_default_sink, self));
}

void TapObjects::on_default_sink(pa_context* context, const pa_sink_info* info, int eol, void* self) {
  // libpulse calls this once with the sink and again with a nonzero eol to mark the end or an
  // error, so just the call with data is acted on.
  if (eol != 0 || info == nullptr) return;
  static_cast<TapObjects*>(self)->apply_default_sink(context, device_info(*info));
}

void TapObjects::apply_default_sink(pa_context* context, const DeviceInfo& sink) {
  const std::uint32_t rate = sink.sample_spec.rate;
  for (auto& [id, tap] : taps_) {
    if (tap.sample_rate == rate) continue;
    // Stored before the listeners run, so a second notice with the same rate finds no difference.
    // Listeners run on the loop thread under its lock and must not call the operations above,
    // which take mutex_.
    tap.sample_rate = rate;
    for (const Listener& listener : listeners_) {
      if (listener.object == id) listener.proc(id, 1, &kTapFormatAddress, listener.client_data);
    }
  }
  if (sink.monitor_source.empty()) return;
  for (auto& [id, proc] : procs_) {
    auto& stream = proc->stream();
    // A stream that already wants this monitor is left alone, so unrelated sink notices cause no
    // move. A moved stream keeps the sample format it was opened with.
    if (stream && stream->wanted_source() != sink.monitor_source) stream->move_to(context, sink.monitor_source);
  }
}

}  // namespace tesk::platform::pulse

#include "platform/pulse/pulse_record_stream.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/host_clock.h"

namespace tesk::platform::pulse {
namespace {

// The server delivers about this much audio per buffer. Each buffer wakes the server, its
// loop thread and ours, so this is most of what recording costs; 40 ms is far below the
// recorder's level updates (250 ms) and the capture queues' depth.
constexpr pa_usec_t kFragmentUsec = 40'000;
// A burst larger than this (a source that stalled, then caught up) is handed on in pieces of
// this many frames, each stamped by its own position.
constexpr std::size_t kMaxPieceFrames = 4096;
// How often the server is asked how far it has written into the stream and how far ahead of
// being heard its source is. Neither shows in the buffers themselves: a filter source may hand
// its audio on a fragment late, a monitor a sink's buffer early.
constexpr std::int64_t kTimingIntervalNanos = 250'000'000;

bool is_over(pa_stream_state_t state) { return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED; }

}  // namespace

std::string stream_failure_text(int pa_error) {
  if (pa_error == PA_ERR_KILLED || pa_error == PA_ERR_NOENTITY) return "device disconnected";
  return std::string("PulseAudio stream failed: ") + pa_strerror(pa_error);
}

RecordStream::RecordStream(Loop& loop, pa_context* context, RecordOptions options, RecordSink& sink)
    : loop_(loop),
      context_(share(context)),
      options_(std::move(options)),
      sink_(sink),
      frame_bytes_(pa_frame_size(&options_.sample_format)),
      clock_(options_.sample_format.rate) {}

Result<std::unique_ptr<RecordStream>> RecordStream::open(Loop& loop, pa_context* context, RecordOptions options,
                                                         RecordSink& sink) {
  std::unique_ptr<RecordStream> self(new RecordStream(loop, context, std::move(options), sink));
  const RecordOptions& opts = self->options_;
  const std::string what = "could not open PulseAudio source " + opts.source + ": ";

  const ProplistPtr properties(pa_proplist_new());
  pa_proplist_sets(properties.get(), PA_PROP_MEDIA_NAME, opts.media_name.c_str());
  pa_proplist_sets(properties.get(), PA_PROP_MEDIA_ROLE, "production");
  self->stream_.reset(
      pa_stream_new_with_proplist(context, opts.media_name.c_str(), &opts.sample_format, &opts.map, properties.get()));
  if (!self->stream_) return Error(what + context_error_text(context));

  pa_stream* stream = self->stream_.get();
  pa_stream_set_state_callback(stream, &RecordStream::on_state, self.get());
  pa_stream_set_read_callback(stream, &RecordStream::on_read, self.get());
  pa_stream_set_moved_callback(stream, &RecordStream::on_moved, self.get());

  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &opts.sample_format));
  // No automatic timing updates: capture times come from the stream's position (capture_clock.h),
  // checked now and then against the server's own count (ask_timing).
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  if (!opts.movable) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, opts.source.c_str(), &attributes, flags) < 0) {
    return Error(what + context_error_text(context));
  }

  const bool settled = loop.wait_until([stream] {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || is_over(state);
  });
  if (!settled) return Error(what + "the server did not answer in time");
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return Error(what + context_error_text(context));
  self->opened_ = true;
  self->check_source();
  return self;
}

RecordStream::~RecordStream() {
  if (timing_) pa_operation_cancel(timing_.get());
  if (!stream_) return;
  pa_stream* stream = stream_.get();
  // With the callbacks gone no sink call can follow, whatever the server does next.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
}

Status RecordStream::set_running(bool running) {
  pa_stream* stream = stream_.get();
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return Error(failed_ ? "PulseAudio stream has failed" : "PulseAudio stream is not open");
  }
  if (!running) running_ = false;  // no buffer reaches the sink from here on

  bool acknowledged = false;
  const auto on_done = [](pa_stream*, int success, void* acknowledged_ptr) {
    *static_cast<bool*>(acknowledged_ptr) = success != 0;
  };
  const bool answered =
      wait_operation(loop_, OperationPtr(pa_stream_cork(stream, running ? 0 : 1, on_done, &acknowledged)));
  const std::string verb = running ? "start" : "pause";
  if (!answered) return Error("PulseAudio did not " + verb + " the stream: " + context_error_text(context_.get()));
  if (!acknowledged) {
    return Error("PulseAudio refused to " + verb + " the stream: " + context_error_text(context_.get()));
  }
  // After a pause the source's frames resume at a new moment: the old capture times do not hold.
  if (running && !running_) restart_clock();
  running_ = running;
  return {};
}

void RecordStream::move_to(pa_context* context, const std::string& source) {
  if (!options_.movable || !alive() || context != context_.get()) return;
  options_.source = source;
  check_source();
  if (on_wanted_) return;
  const OperationPtr moved(pa_context_move_source_output_by_name(context, pa_stream_get_index(stream_.get()),
                                                                 source.c_str(), nullptr, nullptr));
}

bool RecordStream::alive() const { return stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY; }

void RecordStream::check_source() {
  const char* current = pa_stream_get_device_name(stream_.get());
  on_wanted_ = current != nullptr && options_.source == current;
  // After a move the frames come from a source with its own timing: placed from what arrives.
  restart_clock();
}

void RecordStream::on_state(pa_stream* stream, void* self_ptr) {
  auto* self = static_cast<RecordStream*>(self_ptr);
  self->loop_.signal();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (!is_over(state) || !self->opened_ || self->failed_) return;
  self->failed_ = true;
  self->running_ = false;
  if (state == PA_STREAM_FAILED) {
    self->sink_.on_record_failed(stream_failure_text(pa_context_errno(self->context_.get())));
  } else {
    self->sink_.on_record_failed("PulseAudio ended the stream");
  }
}

void RecordStream::on_read(pa_stream* stream, std::size_t, void* self_ptr) {
  auto* self = static_cast<RecordStream*>(self_ptr);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    const std::uint64_t first = self->frames_;
    const std::size_t frames = bytes / self->frame_bytes_;
    self->frames_ += frames;
    // A null buffer is a hole in the recording: nothing to deliver, but it must be dropped, and
    // the frames it stands for still take their time.
    if (data != nullptr && self->running_ && self->on_wanted_ && frames > 0) {
      self->deliver(static_cast<const std::byte*>(data), first, frames);
    } else if (frames > 0) {
      self->discontinuity_ = true;
    }
    pa_stream_drop(stream);
  }
}

void RecordStream::restart_clock() {
  clock_.reset();
  discontinuity_ = true;
  server_timed_ = false;
  ++clock_generation_;
  next_timing_nanos_ = 0;
}

void RecordStream::ask_timing(std::int64_t now_nanos) {
  if (timing_ && pa_operation_get_state(timing_.get()) == PA_OPERATION_RUNNING) return;
  if (now_nanos < next_timing_nanos_) return;
  next_timing_nanos_ = now_nanos + kTimingIntervalNanos;
  timing_generation_ = clock_generation_;
  timing_.reset(pa_stream_update_timing_info(stream_.get(), &RecordStream::on_timing, this));
}

void RecordStream::on_timing(pa_stream* stream, int success, void* self_ptr) {
  auto* self = static_cast<RecordStream*>(self_ptr);
  if (success == 0 || self->timing_generation_ != self->clock_generation_) return;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr || timing->write_index_corrupt != 0 || timing->write_index < 0) return;
  // The server stamps its answer with the wall clock; the host clock is monotonic.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const auto now = static_cast<std::int64_t>(host_time_to_nanos(host_time_now()));
  const std::int64_t age = (static_cast<std::int64_t>(wall.tv_sec) - timing->timestamp.tv_sec) * 1'000'000'000 +
                           (static_cast<std::int64_t>(wall.tv_nsec) - timing->timestamp.tv_usec * 1'000);
  // The last frame the server had written for us was captured the source's delay before its
  // answer. A monitor hands on what its sink has only just been given, ahead of its playback by
  // the sink's delay (sink_usec, 0 for other sources): what the speakers play is stamped when
  // it is heard, as a microphone hearing them would stamp it.
  const std::int64_t captured_at = now - std::max<std::int64_t>(age, 0) -
                                   static_cast<std::int64_t>(timing->source_usec) * 1'000 +
                                   static_cast<std::int64_t>(timing->sink_usec) * 1'000;
  if (!self->server_timed_) {
    // The bounds taken from arrivals only served until now (a monitor's arrive early).
    self->clock_.reset();
    self->server_timed_ = true;
  }
  self->clock_.observe(captured_at, static_cast<std::uint64_t>(timing->write_index) / self->frame_bytes_);
}

void RecordStream::deliver(const std::byte* data, std::uint64_t first, std::size_t frames) {
  const auto now = static_cast<std::int64_t>(host_time_to_nanos(host_time_now()));
  // Until the server's first answer, the arrival of each buffer bounds its capture time.
  if (!server_timed_) clock_.observe(now, first + frames);
  ask_timing(now);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t piece = std::min(frames - done, kMaxPieceFrames);
    sink_.on_record(data + done * frame_bytes_, piece * frame_bytes_, clock_.frame_nanos(first + done),
                    std::exchange(discontinuity_, false));
    done += piece;
  }
}

void RecordStream::on_moved(pa_stream*, void* self_ptr) {
  auto* self = static_cast<RecordStream*>(self_ptr);
  self->check_source();
  if (!self->on_wanted_ && !self->options_.movable && !self->failed_) {
    // Moved away although it asked not to be: the device it recorded is gone.
    self->failed_ = true;
    self->running_ = false;
    self->sink_.on_record_failed("device disconnected");
  }
}

}  // namespace tesk::platform::pulse

#include "platform/pulse/pulse_record_stream.h"

#include <pulse/error.h>
#include <pulse/introspect.h>

#include <utility>

#include "platform/host_clock.h"
#include "platform/pulse/pulse_mapping.h"

namespace tesk::platform::pulse {
namespace {

// The server delivers about this much audio per buffer.
constexpr pa_usec_t kFragmentUsec = 10'000;

bool is_over(pa_stream_state_t state) { return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED; }

}  // namespace

std::string stream_failure_text(int pa_error) {
  if (pa_error == PA_ERR_KILLED || pa_error == PA_ERR_NOENTITY) return "device disconnected";
  return std::string("PulseAudio stream failed: ") + pa_strerror(pa_error);
}

RecordStream::RecordStream(Loop& loop, pa_context* context, RecordOptions options, RecordSink& sink)
    : loop_(loop), context_(share(context)), options_(std::move(options)), sink_(sink) {}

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
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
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
}

std::int64_t RecordStream::age_of_first_frame_usec() const {
  pa_stream* stream = stream_.get();
  // While a buffer is peeked the stream's read position is the buffer's first frame, so the
  // record latency is that frame's age.
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
    // The server's estimate can run ahead of real time on a busy machine and come out negative;
    // a frame in hand was captured no later than now, so its age is never below zero.
    return negative != 0 ? 0 : static_cast<std::int64_t>(latency);
  }
  // No timing information yet: at least the audio waiting on this side is that old.
  const std::size_t queued = pa_stream_readable_size(stream);
  if (queued == static_cast<std::size_t>(-1)) return 0;
  return static_cast<std::int64_t>(pa_bytes_to_usec(queued, &options_.sample_format));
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
    // A null buffer is a hole in the recording: nothing to deliver, but it must be dropped.
    if (data != nullptr && self->running_ && self->on_wanted_) {
      const std::int64_t first_frame =
          first_frame_nanos(host_time_to_nanos(host_time_now()), self->age_of_first_frame_usec());
      self->sink_.on_record(data, bytes, first_frame);
    }
    pa_stream_drop(stream);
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

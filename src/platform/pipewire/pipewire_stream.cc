/*
 * Runs one PipeWire capture stream and hands its audio, stamped with capture times, to a
 * CaptureSink. open() connects the stream inactive and waits for the server to accept it, start()
 * lets data flow, and stop() or the destructor closes it for good. Buffers come in through
 * on_process(), which takes no lock and coordinates with the other methods through delivering_ and
 * in_process_ alone. State changes, a removed node and a lost connection all end in fail(), which
 * tells the sink at most once.
 */
#include "platform/pipewire/pipewire_stream.h"

#include <pipewire/keys.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

namespace tesk::platform::pipewire {
namespace {

// A new stream is also UNCONNECTED, so this means "ended" only once pw_stream_connect() has been
// called.
bool is_over(pw_stream_state state) { return state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED; }

}  // namespace

PipeWireStream::PipeWireStream(std::shared_ptr<Loop> loop, std::shared_ptr<Core> core, CaptureSink& sink,
                               StreamOptions options)
    : loop_(std::move(loop)),
      core_(std::move(core)),
      sink_(sink),
      options_(std::move(options)),
      timeline_(options_.rate) {}

// An error return destroys `self`, whose destructor closes whatever exists by then.
Result<std::unique_ptr<PipeWireStream>> PipeWireStream::open(std::shared_ptr<Loop> loop, std::shared_ptr<Core> core,
                                                             CaptureSink& sink, StreamOptions options) {
  static const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireStream::on_state;
    e.process = &PipeWireStream::on_process;
    return e;
  }();

  std::unique_ptr<PipeWireStream> self(new PipeWireStream(std::move(loop), std::move(core), sink, std::move(options)));
  const StreamOptions& opts = self->options_;
  const std::string what =
      "could not open PipeWire node " + (opts.target.empty() ? std::string("(default output)") : opts.target) + ": ";

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Production", nullptr);
  pw_properties_set(props, PW_KEY_MEDIA_NAME, opts.media_name.c_str());
  pw_properties_set(props, PW_KEY_NODE_NAME, opts.node_name.c_str());
  if (opts.monitor) pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  if (!opts.target.empty()) {
    // Linked to this node only: when it goes, the stream ends rather than moving elsewhere.
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, opts.target.c_str());
    pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  }
  // pw_stream_new() takes ownership of `props`, so they are not freed here.
  self->stream_ = pw_stream_new(self->core_->get(), opts.media_name.c_str(), props);
  if (self->stream_ == nullptr) return Error(what + std::strerror(errno));
  pw_stream_add_listener(self->stream_, &self->listener_, &kStreamEvents, self.get());

  // 32-bit float, interleaved, in the node's own channels and at the given rate: the stream's
  // converter does whatever it takes, so the format asked for is the format delivered.
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = opts.rate;
  info.channels = opts.channels;
  // Positions count only when there is one per channel; an empty or mismatched list leaves the
  // channels without positions.
  if (opts.positions.size() == opts.channels) {
    std::copy(opts.positions.begin(), opts.positions.end(), info.position);
  } else {
    info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  // The format is built inside this buffer and `params` points into it, so it has to live until
  // pw_stream_connect() returns.
  std::array<std::uint8_t, 1024> pod_buffer{};
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod_buffer.data(), pod_buffer.size());
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

  // INACTIVE holds data back until start(), MAP_BUFFERS provides the pointers deliver() reads, and
  // RT_PROCESS calls on_process() from the realtime data thread.
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                            PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE);
  if (!opts.target.empty()) flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_DONT_RECONNECT);
  if (const int connected = pw_stream_connect(self->stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
      connected < 0) {
    return Error(what + std::strerror(-connected));
  }

  pw_stream* stream = self->stream_;
  // An accepted inactive stream settles in PAUSED. on_state() signals the loop at each change,
  // which wakes this wait.
  const bool settled = self->loop_->wait_until([stream] {
    const pw_stream_state state = pw_stream_get_state(stream, nullptr);
    return state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING || is_over(state);
  });
  if (!settled) return Error(what + "the server did not answer in time");
  const char* error = nullptr;
  if (is_over(pw_stream_get_state(stream, &error))) {
    return Error(what + (error != nullptr ? error : "the server refused the stream"));
  }
  // Until this is set on_state() only signals, so a failure while opening is returned to the
  // caller and never reaches the sink.
  self->opened_ = true;
  self->core_->watch(self.get());
  return self;
}

PipeWireStream::~PipeWireStream() {
  silence();
  const LoopLock lock(*loop_);
  (void)close();
}

Status PipeWireStream::start() {
  const LoopLock lock(*loop_);
  if (closed_) return Error("the capture stream was stopped");
  if (failed_) return Error("the PipeWire stream has failed");
  // Set before activation, so the first buffers are not thrown away, and taken back if activation
  // fails.
  delivering_.store(true);
  if (const int activated = pw_stream_set_active(stream_, true); activated < 0) {
    delivering_.store(false);
    return Error("PipeWire did not start the stream: " + std::string(std::strerror(-activated)));
  }
  return {};
}

Status PipeWireStream::stop() {
  silence();
  const LoopLock lock(*loop_);
  return close();
}

// Must not run inside on_buffer(): in_process_ would stay above zero and the wait would never end.
void PipeWireStream::silence() {
  // The order matters: this clears delivering_ and then reads in_process_, while on_process()
  // raises in_process_ and then reads delivering_. One side therefore always sees the other.
  delivering_.store(false);
  // A process callback that saw delivery on is inside the sink, which returns promptly (it may
  // not block); one that starts from here on sees it off.
  while (in_process_.load() != 0) std::this_thread::yield();
}

Status PipeWireStream::close() {
  // A second close, such as the destructor after stop(), succeeds without doing anything.
  if (closed_) return {};
  closed_ = true;
  Status status;
  if (stream_ != nullptr) {
    // With the listener gone no state change reaches the sink, whatever the server does next.
    spa_hook_remove(&listener_);
    const int disconnected = pw_stream_disconnect(stream_);
    // A stream the server or the connection already ended has nothing left to stop.
    if (disconnected < 0 && !failed_ && core_->alive()) {
      status = Error("PipeWire did not stop the stream: " + std::string(std::strerror(-disconnected)));
    }
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  // Also reached when open() gave up early. loop_ is kept, since the caller still holds its lock
  // and later calls take it again.
  core_->unwatch(this);
  core_.reset();
  return status;
}

void PipeWireStream::fail(std::string_view reason) {
  // Several events can report the same end; the first one sets the reason.
  if (failed_ || closed_) return;
  failed_ = true;
  // Waits out a running on_buffer(), so no buffer arrives during or after on_failed().
  silence();
  sink_.on_failed(reason);
}

void PipeWireStream::on_state(void* self_ptr, pw_stream_state, pw_stream_state state, const char* error) {
  auto* self = static_cast<PipeWireStream*>(self_ptr);
  self->loop_->signal();
  if (!self->opened_ || !is_over(state)) return;
  // Asked first, because a lost connection ends the stream too and would otherwise be taken for a
  // removed device.
  if (!self->core_->alive()) {
    self->fail("the PipeWire server went away");
  } else if (state == PW_STREAM_STATE_ERROR) {
    std::snprintf(self->failure_text_.data(), self->failure_text_.size(), "PipeWire stream failed: %s",
                  error != nullptr ? error : "unknown error");
    self->fail(self->failure_text_.data());
  } else if (!self->options_.target.empty()) {
    self->fail(self->options_.removed_reason);
  } else {
    self->fail("PipeWire ended the stream");
  }
}

void PipeWireStream::on_node_removed(std::uint32_t id) {
  // A stream without a target follows the default output, so a vanishing node does not end it.
  if (!options_.target.empty() && id == options_.target_id) fail(options_.removed_reason);
}

void PipeWireStream::on_core_lost() { fail("the PipeWire server went away"); }

void PipeWireStream::on_process(void* self_ptr) {
  auto* self = static_cast<PipeWireStream*>(self_ptr);
  std::array<pw_buffer*, kMaxBuffersPerCycle> buffers{};
  std::size_t count = 0;
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
    // The array is full: the oldest buffer goes back to the stream, the rest move down one place,
    // and the new one takes the last.
    if (count == buffers.size()) {
      // Older than the kept ones: dropped, and the next buffer handed on starts a new stretch.
      pw_stream_queue_buffer(self->stream_, buffers[0]);
      std::move(buffers.begin() + 1, buffers.end(), buffers.begin());
      --count;
      self->timeline_.restart();
    }
    buffers[count++] = buffer;
  }
  if (count == 0) return;

  self->in_process_.fetch_add(1);
  if (self->delivering_.load()) {
    self->deliver(buffers.data(), count);
  } else {
    // Audio is being skipped, so the next buffer delivered must not count as following on from the
    // last.
    self->timeline_.restart();
  }
  self->in_process_.fetch_sub(1);

  // Returned only after deliver(), because the sink reads straight from this memory. Its sample
  // pointers are good for the length of the call.
  for (std::size_t i = 0; i < count; ++i) pw_stream_queue_buffer(self->stream_, buffers[i]);
}

void PipeWireStream::deliver(pw_buffer* const* buffers, std::size_t count) {
  const std::size_t frame_bytes = sizeof(float) * options_.channels;
  std::array<const float*, kMaxBuffersPerCycle> samples{};
  std::array<std::uint64_t, kMaxBuffersPerCycle> frames{};
  for (std::size_t i = 0; i < count; ++i) {
    const spa_buffer* buffer = buffers[i]->buffer;
    if (buffer == nullptr || buffer->n_datas == 0) continue;
    const spa_data& data = buffer->datas[0];
    if (data.data == nullptr || data.chunk == nullptr) continue;
    // Keeps the range inside the mapped memory. With maxsize 4096, offset 1024 and size 4096, 3072
    // bytes remain; limiting the offset first keeps the subtraction from wrapping.
    const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
    const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
    samples[i] = reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) + offset);
    // Whole frames only: with two channels a frame is 8 bytes, so 8192 bytes make 1024 frames.
    frames[i] = size / frame_bytes;
  }

  // The cycle's time. The callback runs inside the cycle (RT_PROCESS), and the stream copies the
  // driver's clock just before calling it, so this snapshot is the cycle's own: its buffer starts
  // at the graph's position, older ones just before it.
  pw_time time{};
  pw_stream_get_time_n(stream_, &time, sizeof(time));
  const GraphTime graph{time.now, time.ticks, time.rate.num, time.rate.denom, time.delay};
  // How far a buffer starts before the newest one. Three buffers of 256 frames get 512, 256 and 0.
  std::uint64_t frames_back = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) frames_back += frames[i];

  for (std::size_t i = 0; i < count; ++i) {
    if (samples[i] == nullptr || frames[i] == 0) {
      // Nothing to hand on: the frames it stands for are a gap.
      timeline_.restart();
    } else {
      const BufferStamp stamp = timeline_.place(graph, frames[i], frames_back);
      CaptureBuffer out;
      out.samples = samples[i];
      out.frames = frames[i];
      out.channels = options_.channels;
      out.sample_rate = options_.rate;
      out.capture_nanos = stamp.first_frame_nanos;
      out.discontinuity = stamp.discontinuity;
      sink_.on_buffer(out);
    }
    // The newest buffer was not part of the sum, so the limit keeps the unsigned count from
    // wrapping below zero.
    frames_back -= std::min(frames_back, frames[i]);
  }
}

}  // namespace tesk::platform::pipewire

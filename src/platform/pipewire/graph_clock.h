#pragma once
// The capture time of each buffer a PipeWire stream delivers, on the host clock, from the graph's
// own clock.
//
// Every cycle of a PipeWire graph is timed by its driver (a sound card, or a timer for virtual
// devices): the driver's clock gives the CLOCK_MONOTONIC time the cycle began (clock.nsec, which
// pw_stream_get_time_n reports as `now`) and the graph's position at that time (clock.position,
// reported as `ticks`, counted in `rate` units and kept monotonic by the stream across driver
// changes). A driver's `nsec` is its filtered estimate of the cycle's start, not a measurement of
// when its thread woke, so it moves at the cycle's pace without the scheduling noise of buffer
// arrival. `delay` (also in `rate` units) is how long a sample took from the capture device to
// the edge of the graph, the filters on the way included.
//
// A capture stream's buffer in a cycle holds the graph's samples from `ticks` on, so its first
// frame was captured at `now - delay`. Every stream under one driver reads the same `now` in the
// same cycle, so the microphone and the system audio of one graph stamp the same cycle alike.
// The position tells what the time cannot: when it moved on by more than the last buffer's
// frames (a skipped cycle, an xrun) or did not move as far (the driver changed), the buffer starts
// a new stretch (discontinuity) and is stamped at its true place, so a receiver that places
// buffers by their stamps leaves silence at the gap instead of shifting what follows.
//
// One jump is ambiguous. After a late cycle the graph may hand on the late cycle's buffer in the
// next one, followed in the same cycle by that cycle's own: the first then reads a position one
// buffer ahead of it. So a buffer that arrives at most one buffer ahead is kept in line; when
// the next one is ahead too, the cycle was really skipped and the gap is placed there, one buffer
// after its true place.

#include <cstdint>
#include <optional>

namespace tesk::platform::pipewire {

// The graph's time for the cycle in hand, as pw_stream_get_time_n reports it.
struct GraphTime {
  std::int64_t now_nanos = 0;  // CLOCK_MONOTONIC nanoseconds the cycle began; 0 when unknown
  std::uint64_t ticks = 0;     // the graph's position at now_nanos
  std::uint32_t rate_num = 0;  // ticks and delay count rate_num / rate_denom seconds each
  std::uint32_t rate_denom = 0;
  std::int64_t delay = 0;  // from the capture device to the graph's edge, in ticks
};

struct BufferStamp {
  // The first frame's capture time in host-clock nanoseconds; nothing when the graph gave no time.
  std::optional<std::int64_t> first_frame_nanos;
  bool discontinuity = false;  // not the continuation of the previous buffer
};

class GraphTimeline {
 public:
  // `stream_rate`: the rate of the stream's buffers (the graph's may differ; the stream resamples).
  explicit GraphTimeline(std::uint32_t stream_rate) : stream_rate_(stream_rate == 0 ? 1 : stream_rate) {}

  // The next buffer begins a new stretch (after a start, or when buffers were dropped).
  void restart() { known_ = false; }

  // Places a buffer of `frames` frames whose first frame lies `frames_back` frames before the
  // cycle's position (0 for the cycle's own buffer; more for an older buffer handed on in the
  // same cycle).
  BufferStamp place(const GraphTime& time, std::uint64_t frames, std::uint64_t frames_back = 0);

 private:
  std::uint32_t stream_rate_;
  bool known_ = false;           // last_tick_ and last_span_ describe the previous buffer
  std::uint64_t last_tick_ = 0;  // the previous buffer's first frame, in ticks
  std::uint64_t last_span_ = 0;  // its length in ticks
  bool jumped_ = false;          // the previous buffer came one buffer ahead and was kept in line
};

}  // namespace tesk::platform::pipewire

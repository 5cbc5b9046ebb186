#pragma once
// One track on its way from the recorder thread to the disk: a single-producer, single-consumer
// ring of 16-bit samples sized in time. The recorder thread places samples on the track's
// timeline without ever waiting for the disk; the disk writer thread takes them out and writes
// them whenever the disk lets it. When the ring is full (the disk has taken nothing for as long
// as the ring holds) what does not fit is left out and counted as lost; memory never grows.
//
// written_samples() is the track's timeline: every sample placed so far. Samples left out are
// not placed, so the next chunk's stamp pads their time with silence and everything after
// them stays at its place.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"

namespace tesk::recorder {

class TrackBuffer {
 public:
  // A ring holding `capacity` samples (at least one) of a track at `sample_rate`, all of its
  // memory touched now.
  TrackBuffer(std::uint32_t sample_rate, std::size_t capacity);
  TrackBuffer(const TrackBuffer&) = delete;
  TrackBuffer& operator=(const TrackBuffer&) = delete;

  // The number of samples `span` lasts at `sample_rate`; at least one.
  static std::size_t capacity_for(std::uint32_t sample_rate, std::chrono::milliseconds span);

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::size_t capacity() const { return capacity_; }

  // ---- recorder thread ----

  // Samples placed on the timeline so far.
  std::uint64_t written_samples() const { return head_; }
  // Places `zeros` samples of silence, then `samples` (16-bit encoded), as far as they fit.
  // Audio left out is counted as lost; silence left out is not, since the next placement pads
  // up to its own stamp again.
  void append(std::uint64_t zeros, std::span<const float> samples);
  // Places nothing at or after sample `end` from here on: what would lie there is left out, and
  // not counted as lost (the track ends there).
  void set_end(std::uint64_t end) { end_ = end; }
  // Audio samples left out since the last call (and resets the count).
  std::uint64_t take_lost() { return std::exchange(lost_, 0); }

  // ---- disk writer thread ----

  // Hands every sample placed so far to `sink` (a callable taking std::span<const std::int16_t>
  // and returning Status), oldest first, in one or two spans, then frees their room. Stops at
  // the first error of `sink` and returns it; those samples stay in the ring.
  template <class Sink>
  Status drain(Sink&& sink);
  // Samples placed and not yet taken out.
  std::size_t pending() const {
    return static_cast<std::size_t>(published_.load(std::memory_order_acquire) -
                                    taken_.load(std::memory_order_relaxed));
  }

 private:
  std::size_t room() const;

  const std::uint32_t sample_rate_;
  const std::size_t capacity_;
  const std::unique_ptr<std::int16_t[]> ring_;
  // Producer side: samples placed (also the write position) and audio left out.
  std::uint64_t head_ = 0;
  std::uint64_t lost_ = 0;
  std::uint64_t end_ = std::numeric_limits<std::uint64_t>::max();
  // head_ as the consumer may see it, and the samples the consumer has taken out.
  alignas(64) std::atomic<std::uint64_t> published_{0};
  alignas(64) std::atomic<std::uint64_t> taken_{0};
};

template <class Sink>
Status TrackBuffer::drain(Sink&& sink) {
  std::uint64_t from = taken_.load(std::memory_order_relaxed);
  const std::uint64_t to = published_.load(std::memory_order_acquire);
  while (from < to) {
    const std::size_t at = static_cast<std::size_t>(from % capacity_);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, capacity_ - at));
    if (Status s = sink(std::span<const std::int16_t>(ring_.get() + at, n)); !s) return s;
    from += n;
    taken_.store(from, std::memory_order_release);
  }
  return {};
}

}  // namespace tesk::recorder

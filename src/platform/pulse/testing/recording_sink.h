#pragma once
// A CaptureSink for the backend's tests: checks the shape and timing of every buffer as it
// arrives, logs each buffer's level and discontinuity flag, and keeps the failure text. The data
// path takes no lock: buffers come from one stream, one call at a time, and the log is published
// through the buffer count. Test-only.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/capture_backend.h"
#include "platform/host_clock.h"

namespace tesk::platform::pulse::testing {

// What a well-formed buffer looks like. Zero channels or rate: any.
struct BufferShape {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // How far the first frame's capture time may lie ahead of the buffer's arrival, and behind it.
  std::chrono::nanoseconds ahead{0};
  std::chrono::nanoseconds behind = std::chrono::seconds(1);
};

class RecordingSink final : public CaptureSink {
 public:
  struct Entry {
    float level = 0;  // the first sample; the buffer is a misfit unless every sample has it
    bool discontinuity = false;
  };

  // `hold`: how long each on_buffer call takes, to widen the window a racing stop() would hit.
  explicit RecordingSink(BufferShape shape, std::chrono::milliseconds hold = std::chrono::milliseconds(0))
      : shape_(shape), hold_(hold) {}

  void on_buffer(const CaptureBuffer& buffer) override {
    in_call_.store(true);
    const auto now = static_cast<std::int64_t>(host_time_to_nanos(host_time_now()));
    bool fits = buffer.samples != nullptr && buffer.frames > 0 && buffer.channels > 0 &&
                (shape_.channels == 0 || buffer.channels == shape_.channels) &&
                (shape_.sample_rate == 0 || buffer.sample_rate == shape_.sample_rate) &&
                buffer.capture_nanos.has_value();
    if (fits) {
      fits = *buffer.capture_nanos <= now + shape_.ahead.count() && *buffer.capture_nanos > now - shape_.behind.count();
    }
    Entry entry;
    entry.discontinuity = buffer.discontinuity;
    if (buffer.samples != nullptr && buffer.frames > 0) {
      entry.level = buffer.samples[0];
      for (std::size_t i = 0; i < buffer.frames * buffer.channels; ++i) fits = fits && buffer.samples[i] == entry.level;
    }
    if (!fits) misfits_.fetch_add(1);
    const int n = buffers_.load(std::memory_order_relaxed);
    if (n < static_cast<int>(log_.size())) log_[static_cast<std::size_t>(n)] = entry;
    buffers_.store(n + 1, std::memory_order_release);
    if (hold_.count() > 0) std::this_thread::sleep_for(hold_);
    in_call_.store(false);
  }

  void on_failed(std::string_view reason) override {
    const std::lock_guard guard(failure_mutex_);
    failure_ = reason;
    failures_.fetch_add(1);
  }

  [[nodiscard]] int buffers() const { return buffers_.load(std::memory_order_acquire); }
  [[nodiscard]] int misfits() const { return misfits_.load(); }
  [[nodiscard]] int failures() const { return failures_.load(); }
  [[nodiscard]] bool in_call() const { return in_call_.load(); }
  [[nodiscard]] std::string failure() const {
    const std::lock_guard guard(failure_mutex_);
    return failure_;
  }
  // The buffers delivered so far, oldest first (at most the log's capacity).
  [[nodiscard]] std::vector<Entry> log() const {
    const auto n = static_cast<std::size_t>(buffers());
    return {log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(std::min(n, log_.size()))};
  }

 private:
  const BufferShape shape_;
  const std::chrono::milliseconds hold_;
  std::atomic<int> buffers_{0};
  std::atomic<int> misfits_{0};
  std::atomic<int> failures_{0};
  std::atomic<bool> in_call_{false};
  std::array<Entry, 8192> log_{};
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

}  // namespace tesk::platform::pulse::testing

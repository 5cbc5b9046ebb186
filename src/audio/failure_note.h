#pragma once
// The first failure a capture stream reports, kept for the thread that owns the capture. Set
// from any thread, the real-time one included: no allocation, lock or system call.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::audio {

class FailureNote {
 public:
  // Keeps `reason` (up to 255 bytes) unless a failure was already noted.
  void set(std::string_view reason) {
    std::uint8_t empty = kEmpty;
    if (!state_.compare_exchange_strong(empty, kWriting, std::memory_order_acq_rel)) return;
    length_ = std::min(reason.size(), text_.size());
    std::copy_n(reason.data(), length_, text_.data());
    state_.store(kSet, std::memory_order_release);
  }
  // True once a failure was noted (possibly still being written).
  [[nodiscard]] bool failed() const { return state_.load(std::memory_order_acquire) != kEmpty; }
  // The noted reason once it is complete.
  [[nodiscard]] std::optional<std::string> reason() const {
    if (state_.load(std::memory_order_acquire) != kSet) return std::nullopt;
    return std::string(text_.data(), length_);
  }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kWriting = 1;
  static constexpr std::uint8_t kSet = 2;
  std::atomic<std::uint8_t> state_{kEmpty};
  std::array<char, 255> text_{};
  std::size_t length_ = 0;
};

}  // namespace tesk::audio

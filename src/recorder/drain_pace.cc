#include "recorder/drain_pace.h"

#include <algorithm>

namespace tesk::recorder {
namespace {

// The share of a queue one period may fill.
constexpr std::int64_t kFillDivisor = 8;

}  // namespace

void Drained::add(std::size_t samples, std::uint32_t rate) {
  if (rate == 0) return;
  ++chunks;
  audio += std::chrono::nanoseconds(static_cast<std::int64_t>(samples * 1'000'000'000ULL / rate));
}

DrainPace::DrainPace(std::chrono::nanoseconds shortest, std::chrono::nanoseconds longest)
    : shortest_(shortest), longest_(std::max(shortest, longest)), mic_bound_(shortest), system_bound_(shortest) {}

void DrainPace::observe(const Drained& mic, std::size_t mic_capacity, const Drained& system,
                        std::size_t system_capacity) {
  mic_bound_ = bound(mic, mic_capacity, mic_bound_);
  system_bound_ = bound(system, system_capacity, system_bound_);
}

std::chrono::nanoseconds DrainPace::period() const {
  return std::clamp(std::min(mic_bound_, system_bound_), shortest_, longest_);
}

std::chrono::nanoseconds DrainPace::bound(const Drained& drained, std::size_t capacity,
                                          std::chrono::nanoseconds kept) const {
  if (drained.chunks == 0) return kept;
  // Beyond the longest period the figure no longer matters; clamping first keeps it from
  // overflowing.
  const auto mean = std::min(drained.audio / static_cast<std::int64_t>(drained.chunks), longest_);
  return mean * static_cast<std::int64_t>(capacity) / kFillDivisor;
}

}  // namespace tesk::recorder

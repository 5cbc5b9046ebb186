#pragma once
// A simulated signal as an endless run of mono samples, continuing where the last buffer ended.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/sim/scenario.h"

namespace tesk::platform::sim {

class SignalCursor {
 public:
  // Loads what the signal needs (a WAV file is read here, once). `sample_rate` is the rate the
  // samples are produced at.
  static Result<SignalCursor> open(const SignalDef& def, std::uint32_t sample_rate);
  // Digital silence.
  SignalCursor() = default;

  // False for a signal that never produces a buffer ("none").
  [[nodiscard]] bool delivers() const { return kind_ != SignalDef::Kind::none; }

  // Writes the next `frames` samples and advances. Allocates nothing.
  void fill(double* out, std::size_t frames);

 private:
  SignalDef::Kind kind_ = SignalDef::Kind::zeros;
  double freq_hz_ = 0;
  double amplitude_ = 0;
  std::uint32_t sample_rate_ = 1;
  std::shared_ptr<const std::vector<float>> wav_;  // shared by every copy of the cursor
  std::uint64_t position_ = 0;                     // index of the next frame
};

}  // namespace tesk::platform::sim

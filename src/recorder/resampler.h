#pragma once
// Linear-interpolation rate conversion of a mono stream, chunk by chunk: the state carries over
// from one chunk to the next. Arithmetic on samples is in 32-bit floats; the read position is
// a 64-bit float advanced by `ratio` (input rate / output rate) per output sample.

#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace tesk::recorder {

struct Resampler {
  double ratio = 1.0;     // input rate / track rate
  double position = 0.0;  // fractional read position between `last` and the next input sample
  float last = 0.0F;      // previous input sample
  bool primed = false;    // `last` holds a real sample

  // Resampler for converting `input_rate` into `track_rate`, at position 0 and unprimed.
  static Resampler for_rates(double input_rate, double track_rate) {
    Resampler r;
    r.ratio = input_rate / track_rate;
    return r;
  }

  // Appends the output for `input` to `out`. A ratio within one epsilon of 1 passes the input
  // through unchanged and leaves the state alone.
  void process(std::span<const float> input, std::vector<float>& out) {
    if (std::abs(ratio - 1.0) < std::numeric_limits<double>::epsilon()) {
      out.insert(out.end(), input.begin(), input.end());
      return;
    }
    for (const float x : input) {
      if (!primed) {
        last = x;
        primed = true;
        continue;
      }
      while (position < 1.0) {
        out.push_back(last + (x - last) * static_cast<float>(position));
        position += ratio;
      }
      position -= 1.0;
      last = x;
    }
  }
};

}  // namespace tesk::recorder

/*
 * Produces the mono samples of a simulated signal, one buffer after another. open() copies the
 * settings and loads WAV data up front, so a read failure surfaces there and fill() only computes
 * or copies. Each sample depends on position_ plus its offset in the buffer, so consecutive
 * buffers join up whatever their sizes.
 */
#include "platform/sim/signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/sim/wav_source.h"

namespace tesk::platform::sim {

Result<SignalCursor> SignalCursor::open(const SignalDef& def, std::uint32_t sample_rate) {
  SignalCursor cursor;
  cursor.kind_ = def.kind;
  cursor.freq_hz_ = def.freq_hz;
  cursor.amplitude_ = def.amplitude;
  cursor.sample_rate_ = sample_rate;
  if (def.kind == SignalDef::Kind::wav) {
    auto samples = read_wav_mono(def.wav_path);
    if (!samples) return samples.error();
    cursor.wav_ = std::make_shared<const std::vector<float>>(std::move(*samples));
  }
  return cursor;
}

void SignalCursor::fill(double* out, std::size_t frames) {
  switch (kind_) {
    case SignalDef::Kind::sine: {
      const double rate = sample_rate_;
      for (std::size_t i = 0; i < frames; ++i) {
        // The phase in whole cycles, reduced before scaling so it stays exact over long runs.
        const double cycles = std::fmod(freq_hz_ * static_cast<double>(position_ + i), rate) / rate;
        // With 440 Hz at a rate of 48000, frame 150 gives 66000 mod 48000 = 18000, so cycles is
        // 0.375.
        out[i] = std::sin(2.0 * std::numbers::pi * cycles) * amplitude_;
      }
      break;
    }
    case SignalDef::Kind::wav: {
      const std::vector<float>& wav = *wav_;
      for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t n = position_ + i;
        // A WAV plays once: frames past its end are silence.
        out[i] = n < wav.size() ? static_cast<double>(wav[n]) : 0.0;
      }
      break;
    }
    case SignalDef::Kind::zeros:
    case SignalDef::Kind::none: std::fill(out, out + frames, 0.0); break;
  }
  position_ += frames;
}

}  // namespace tesk::platform::sim

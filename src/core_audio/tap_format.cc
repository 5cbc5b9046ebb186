/*
 * Decides whether a tap's stream description is one the callbacks can read as plain floats, and
 * reduces it to layout, channel count and rate. The checks run in a fixed order and the first
 * failure names the reason, so moving one changes the message for input with several faults.
 */
#include "core_audio/tap_format.h"

#include <cmath>
#include <string>

namespace tesk::core_audio {
namespace pf = tesk::platform;

tesk::Result<TapFormat> validate_tap_format(const pf::AudioStreamBasicDescription& asbd) {
  const std::uint32_t flags = asbd.mFormatFlags;
  if (asbd.mFormatID != pf::kAudioFormatLinearPCM) return tesk::Error("format is not linear PCM");
  if ((flags & pf::kAudioFormatFlagIsFloat) == 0) return tesk::Error("PCM is not floating-point");
  if ((flags & pf::kAudioFormatFlagIsPacked) == 0) return tesk::Error("PCM is not packed");
  if ((flags & pf::kAudioFormatFlagIsBigEndian) != 0) return tesk::Error("big-endian PCM is unsupported");
  if (asbd.mBitsPerChannel != 32) {
    return tesk::Error("expected f32 PCM, got " + std::to_string(asbd.mBitsPerChannel) + " bits");
  }
  const double rate = asbd.mSampleRate;
  // NaN and infinity are refused before the range test, and 4294967295 is exactly representable as
  // a double, so the later cast to 32 bits loses nothing.
  if (!std::isfinite(rate) || rate != std::trunc(rate) || rate <= 0 || rate > 4294967295.0) {
    return tesk::Error("sample rate cannot be represented exactly as u32");
  }
  if (asbd.mFramesPerPacket != 1) return tesk::Error("expected one PCM frame per packet");
  if (asbd.mChannelsPerFrame < 1) return tesk::Error("tap has zero channels");

  TapFormat format;
  format.channels = asbd.mChannelsPerFrame;
  format.sample_rate = static_cast<std::uint32_t>(rate);
  // An interleaved frame spans all channels, 8 bytes for stereo, while a planar buffer steps 4
  // bytes whatever the channel count. The 64-bit product cannot wrap.
  const std::uint64_t stride_bytes = 4ULL * asbd.mChannelsPerFrame;
  bool strides_ok = false;
  if ((flags & pf::kAudioFormatFlagIsNonInterleaved) != 0) {
    format.layout = TapLayout::non_interleaved;
    strides_ok = asbd.mBytesPerFrame == 4 && asbd.mBytesPerPacket == 4;
  } else {
    format.layout = TapLayout::interleaved;
    strides_ok = asbd.mBytesPerFrame == stride_bytes && asbd.mBytesPerPacket == stride_bytes;
  }
  if (!strides_ok) return tesk::Error("ASBD byte strides do not describe packed f32 PCM");
  return format;
}

}  // namespace tesk::core_audio

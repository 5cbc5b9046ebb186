/*
 * Checks the format validation from one good description: the first test accepts it in both
 * layouts, and the second edits a copy per case and compares the exact error text. Some cases
 * break two fields at once to pin the order of the checks.
 */
#include "core_audio/tap_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tesk::core_audio {
namespace {

namespace pf = tesk::platform;

// The strides follow from the other fields: 2 channels of 4 bytes make 8 per frame, and one frame
// per packet makes 8 per packet. A change to the channel count or layout needs matching strides.
pf::AudioStreamBasicDescription stereo_float() {
  pf::AudioStreamBasicDescription a;
  a.mSampleRate = 48000;
  a.mFormatID = pf::kAudioFormatLinearPCM;
  a.mFormatFlags = pf::kAudioFormatFlagIsFloat | pf::kAudioFormatFlagIsPacked;
  a.mBytesPerPacket = 8;
  a.mFramesPerPacket = 1;
  a.mBytesPerFrame = 8;
  a.mChannelsPerFrame = 2;
  a.mBitsPerChannel = 32;
  return a;
}

TEST(TapFormat, AcceptsPackedFloatInBothLayouts) {
  const auto interleaved = validate_tap_format(stereo_float());
  ASSERT_TRUE(interleaved);
  EXPECT_EQ(*interleaved, (TapFormat{TapLayout::interleaved, 2, 48000}));

  auto planar = stereo_float();
  planar.mFormatFlags |= pf::kAudioFormatFlagIsNonInterleaved;
  // In planar form each buffer carries one channel, so the stride drops from 8 to 4 while the
  // channel count stays 2.
  planar.mBytesPerFrame = planar.mBytesPerPacket = 4;
  // The largest accepted rate; the too big case below is one higher and is refused.
  planar.mSampleRate = 4294967295.0;
  const auto non_interleaved = validate_tap_format(planar);
  ASSERT_TRUE(non_interleaved);
  EXPECT_EQ(*non_interleaved, (TapFormat{TapLayout::non_interleaved, 2, 4294967295U}));
}

// Each case breaks one field; where several are broken, the earlier check names the reason.
TEST(TapFormat, RejectsWithTheFirstFailingReason) {
  using Edit = std::function<void(pf::AudioStreamBasicDescription&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* reason;
  };
  const Case cases[] = {
      {"aac",
       [](auto& a) {
         a.mFormatID = pf::fourcc("aac ");
         // The bit depth is wrong as well, but the format ID is checked first and gives the
         // reason.
         a.mBitsPerChannel = 0;
       },
       "format is not linear PCM"},
      {"integer",
       [](auto& a) {
         a.mFormatFlags &= ~pf::kAudioFormatFlagIsFloat;
         // With both flags cleared, the float check must answer before the packed check.
         a.mFormatFlags &= ~pf::kAudioFormatFlagIsPacked;
       },
       "PCM is not floating-point"},
      {"unpacked", [](auto& a) { a.mFormatFlags &= ~pf::kAudioFormatFlagIsPacked; }, "PCM is not packed"},
      {"big-endian",
       [](auto& a) {
         a.mFormatFlags |= pf::kAudioFormatFlagIsBigEndian;
         // 64 bits would fail too, so this shows that byte order is checked before sample size.
         a.mBitsPerChannel = 64;
       },
       "big-endian PCM is unsupported"},
      {"f64", [](auto& a) { a.mBitsPerChannel = 64; }, "expected f32 PCM, got 64 bits"},
      {"fraction", [](auto& a) { a.mSampleRate = 44100.5; }, "sample rate cannot be represented exactly as u32"},
      {"zero rate", [](auto& a) { a.mSampleRate = 0; }, "sample rate cannot be represented exactly as u32"},
      {"negative", [](auto& a) { a.mSampleRate = -48000; }, "sample rate cannot be represented exactly as u32"},
      {"too big", [](auto& a) { a.mSampleRate = 4294967296.0; }, "sample rate cannot be represented exactly as u32"},
      {"nan", [](auto& a) { a.mSampleRate = std::nan(""); }, "sample rate cannot be represented exactly as u32"},
      {"inf", [](auto& a) { a.mSampleRate = std::numeric_limits<double>::infinity(); },
       "sample rate cannot be represented exactly as u32"},
      {"packets",
       [](auto& a) {
         a.mFramesPerPacket = 2;
         // Zero channels would be refused by the next check, so the packet reason has to win.
         a.mChannelsPerFrame = 0;
       },
       "expected one PCM frame per packet"},
      {"no channels", [](auto& a) { a.mChannelsPerFrame = 0; }, "tap has zero channels"},
      {"frame stride", [](auto& a) { a.mBytesPerFrame = 4; }, "ASBD byte strides do not describe packed f32 PCM"},
      {"packet stride", [](auto& a) { a.mBytesPerPacket = 16; }, "ASBD byte strides do not describe packed f32 PCM"},
      {"planar strides", [](auto& a) { a.mFormatFlags |= pf::kAudioFormatFlagIsNonInterleaved; },
       "ASBD byte strides do not describe packed f32 PCM"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh good description, so edits do not add up.
    auto asbd = stereo_float();
    c.edit(asbd);
    const auto result = validate_tap_format(asbd);
    // Stops at the first accepted case, because reading an error from a successful result would
    // make no sense.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), c.reason) << c.what;
  }
}

}  // namespace
}  // namespace tesk::core_audio

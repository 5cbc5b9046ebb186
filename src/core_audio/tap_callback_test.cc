#include "system_audio/io_callback.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "system_audio/system_capture.h"
#include "system_audio/tap_shared.h"

namespace tesk_system_audio_cleanroom {
namespace {

namespace pf = tesk::platform;

// A tap's shared state and a way to feed its I/O callback buffers of constant channel values.
class TapCallback : public ::testing::Test {
 public:
  std::unique_ptr<TapShared> shared = std::make_unique<TapShared>();
  pf::AudioTimeStamp time{0, 5'000'000'000ULL, 1, pf::kAudioTimeStampHostTimeValid | pf::kAudioTimeStampSampleTimeValid};

  void SetUp() override {
    shared->channels = 2;
    shared->sample_rate = 48000;
  }

  // Interleaved: one buffer of `frames` frames whose channels hold `values`.
  void feed_interleaved(std::uint64_t frames, std::vector<float> values, std::uint32_t channels_field = 0) {
    std::vector<float> data;
    for (std::uint64_t f = 0; f < frames; ++f) data.insert(data.end(), values.begin(), values.end());
    pf::AudioBuffer buffer{channels_field ? channels_field : static_cast<std::uint32_t>(values.size()),
                           static_cast<std::uint32_t>(data.size() * 4), data.data()};
    pf::AudioBufferList list{1, &buffer};
    call(&list);
  }

  // Non-interleaved: one buffer per value.
  void feed_planar(std::vector<std::uint32_t> byte_sizes, std::vector<float> values, bool null_data = false) {
    std::vector<std::vector<float>> planes;
    std::vector<pf::AudioBuffer> buffers;
    for (std::size_t c = 0; c < byte_sizes.size(); ++c) planes.emplace_back(byte_sizes[c] / 4 + 1, values[c]);
    for (std::size_t c = 0; c < byte_sizes.size(); ++c) {
      buffers.push_back({1, byte_sizes[c], null_data ? nullptr : planes[c].data()});
    }
    pf::AudioBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    call(&list);
  }

  void call(const pf::AudioBufferList* list) {
    EXPECT_EQ(tap_io_proc(7, &time, list, &time, nullptr, &time, shared.get()), 0);
  }

  std::uint64_t waiting() const {
    return (shared->write_index.load() + kRingSlots - shared->read_index.load()) % kRingSlots;
  }
  const TapSlot& slot(std::uint64_t i) const { return shared->ring[(shared->read_index.load() + i) % kRingSlots]; }
};

TEST_F(TapCallback, DownmixesAnInterleavedStereoBuffer) {
  feed_interleaved(512, {0.2F, 0.6F});
  ASSERT_EQ(waiting(), 1U);
  EXPECT_EQ(slot(0).count, 512U);
  EXPECT_EQ(slot(0).frame_offset, 0U);
  EXPECT_EQ(slot(0).host_time, 5'000'000'000ULL);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_FLOAT_EQ(slot(0).samples[i], 0.4F);
  EXPECT_EQ(shared->error_code.load(), 0U);
}

TEST_F(TapCallback, CutsLargeCallbacksIntoPiecesOfAtMost4096Frames) {
  feed_interleaved(10000, {0.5F, 0.5F});
  ASSERT_EQ(waiting(), 3U);
  EXPECT_EQ(slot(0).count, 4096U);
  EXPECT_EQ(slot(1).count, 4096U);
  EXPECT_EQ(slot(2).count, 1808U);
  EXPECT_EQ(slot(1).frame_offset, 4096U);
  EXPECT_EQ(slot(2).frame_offset, 8192U);
  // The third piece starts 8192 frames after the first.
  EXPECT_EQ(piece_host_nanos(5'000'000'000ULL, slot(2).frame_offset, 48000),
            5'000'000'000ULL + 8192ULL * 1'000'000'000ULL / 48000);
}

TEST_F(TapCallback, FullRingDropsThePieceAndCountsItsFrames) {
  for (int i = 0; i < 31; ++i) feed_interleaved(100, {0.1F, 0.1F});
  EXPECT_EQ(waiting(), 31U);
  EXPECT_EQ(shared->dropped.load(), 0U);
  feed_interleaved(100, {0.1F, 0.1F});
  EXPECT_EQ(waiting(), 31U);
  EXPECT_EQ(shared->dropped.load(), 100U);
  // A callback of two pieces when one slot is free: the first is kept, the second dropped.
  shared->read_index.store(1);
  feed_interleaved(5000, {0.1F, 0.1F});
  EXPECT_EQ(waiting(), 31U);
  EXPECT_EQ(shared->dropped.load(), 100U + 904U);
}

TEST_F(TapCallback, MissingHostTimeKeepsTheFirstError) {
  time.mFlags = pf::kAudioTimeStampSampleTimeValid;
  feed_interleaved(256, {0.1F, 0.1F});
  EXPECT_EQ(shared->error_code.load(), kErrorInvalidHostTime);
  EXPECT_EQ(shared->dropped.load(), 256U);
  EXPECT_EQ(waiting(), 0U);
  feed_planar({16, 16}, {0.1F, 0.1F});  // wrong layout for this tap: error 2 is not recorded over 1
  EXPECT_EQ(shared->error_code.load(), kErrorInvalidHostTime);
}

TEST_F(TapCallback, BufferListsThatDoNotMatchTheFormat) {
  struct Case {
    const char* what;
    TapLayout layout;
    std::function<void(TapCallback&)> feed;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"interleaved, wrong channel field", TapLayout::interleaved,
       [](TapCallback& t) { t.feed_interleaved(64, {0.1F, 0.1F}, 1); }, 0},
      {"interleaved, three values per frame", TapLayout::interleaved,
       [](TapCallback& t) { t.feed_interleaved(3, {0.1F, 0.1F, 0.1F}, 2); }, 0},
      {"interleaved, two buffers", TapLayout::interleaved, [](TapCallback& t) { t.feed_planar({8, 8}, {0, 0}); }, 0},
      {"interleaved, no list", TapLayout::interleaved, [](TapCallback& t) { t.call(nullptr); }, 0},
      {"planar, one buffer", TapLayout::non_interleaved, [](TapCallback& t) { t.feed_planar({64}, {0}); }, 0},
      {"planar, odd byte size", TapLayout::non_interleaved,
       [](TapCallback& t) { t.feed_planar({62, 62}, {0, 0}); }, 0},
      {"planar, sizes differ", TapLayout::non_interleaved,
       [](TapCallback& t) { t.feed_planar({64, 32}, {0, 0}); }, 16},
      {"planar, stereo buffer", TapLayout::non_interleaved,
       [](TapCallback& t) { t.feed_interleaved(8, {0, 0}); t.feed_interleaved(8, {0, 0}); }, 0},
  };
  for (const auto& c : cases) {
    shared = std::make_unique<TapShared>();
    SetUp();
    shared->layout = c.layout;
    c.feed(*this);
    EXPECT_EQ(shared->error_code.load(), kErrorBufferMismatch) << c.what;
    EXPECT_EQ(shared->dropped.load(), c.dropped) << c.what;
    EXPECT_EQ(waiting(), 0U) << c.what;
  }
}

TEST_F(TapCallback, DownmixesNonInterleavedBuffers) {
  shared->layout = TapLayout::non_interleaved;
  feed_planar({400, 400}, {0.25F, -0.75F});
  ASSERT_EQ(waiting(), 1U);
  EXPECT_EQ(slot(0).count, 100U);
  EXPECT_FLOAT_EQ(slot(0).samples[99], -0.25F);
}

TEST_F(TapCallback, NullDataRecordsErrorThreeAndDropsTheRest) {
  shared->layout = TapLayout::non_interleaved;
  feed_planar({4 * 5000, 4 * 5000}, {0.1F, 0.1F}, /*null_data=*/true);
  EXPECT_EQ(shared->error_code.load(), kErrorNullBuffer);
  EXPECT_EQ(shared->dropped.load(), 5000U);
  EXPECT_EQ(waiting(), 0U);
}

TEST_F(TapCallback, EmptyBufferIsIgnored) {
  feed_interleaved(0, {0.1F, 0.1F});
  EXPECT_EQ(waiting(), 0U);
  EXPECT_EQ(shared->error_code.load(), 0U);
}

TEST_F(TapCallback, FormatChangeHaltsAndOverwritesTheError) {
  shared->error_code.store(kErrorInvalidHostTime);
  const pf::AudioObjectPropertyAddress other{pf::kAudioObjectPropertyName};
  EXPECT_EQ(tap_format_listener(3, 1, &other, shared.get()), 0);
  EXPECT_FALSE(shared->halted.load());
  const pf::AudioObjectPropertyAddress addresses[] = {other, {pf::kAudioTapPropertyFormat}};
  EXPECT_EQ(tap_format_listener(3, 2, addresses, shared.get()), 0);
  EXPECT_TRUE(shared->halted.load());
  EXPECT_EQ(shared->error_code.load(), kErrorFormatChanged);
  feed_interleaved(64, {0.1F, 0.1F});
  EXPECT_EQ(waiting(), 0U);
  EXPECT_EQ(shared->dropped.load(), 0U);
  // No client data: nothing to do.
  EXPECT_EQ(tap_format_listener(3, 2, addresses, nullptr), 0);
  EXPECT_EQ(tap_io_proc(7, &time, nullptr, &time, nullptr, &time, nullptr), 0);
}

TEST(TapErrors, MessagesOfEachCode) {
  EXPECT_EQ(callback_error_message(0), "");
  EXPECT_EQ(callback_error_message(1), "CoreAudio input timestamp did not contain valid host time");
  EXPECT_EQ(callback_error_message(2), "CoreAudio buffer list did not match the tap ASBD");
  EXPECT_EQ(callback_error_message(3), "CoreAudio supplied a null input buffer");
  EXPECT_EQ(callback_error_message(4), "System audio format changed during recording; start a new recording");
  EXPECT_EQ(callback_error_message(5), "unknown CoreAudio callback error");
}

TEST(PieceTime, AddsTheOffsetExactlyAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(piece_host_nanos(1000, 0, 48000), 1000U);
  EXPECT_EQ(piece_host_nanos(0, 4096, 44100), 92879818U);  // 4096e9 / 44100, rounded down
  EXPECT_EQ(piece_host_nanos(kMax - 10, 4096, 48000), kMax);
  // 2^63 frames at 1 Hz overflow 64 bits in the product; the 128-bit intermediate saturates.
  EXPECT_EQ(piece_host_nanos(0, 1ULL << 63, 1), kMax);
  EXPECT_EQ(piece_host_nanos(0, 1ULL << 40, 1ULL << 40), 1'000'000'000U);
}

}  // namespace
}  // namespace tesk_system_audio_cleanroom

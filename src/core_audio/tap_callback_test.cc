/*
 * Calls the two callbacks directly with hand-built buffer lists and checks what reaches a
 * recording sink, so no audio device is involved. The fixture owns the sink and the callback
 * state; its feed helpers build interleaved or planar input and pass it through call(), which also
 * checks the returned status. A failure halts the state for good, so tests that need a fresh
 * stream or another layout go through reset() first. The last two tests cover the message table
 * and the piece time arithmetic on their own.
 */
#include "core_audio/tap_callback.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tesk::core_audio {
namespace {

namespace pf = tesk::platform;

// Keeps what the callbacks hand on.
class RecordingSink final : public pf::CaptureSink {
 public:
  struct Piece {
    std::vector<float> samples;
    std::int64_t capture_nanos = 0;
    std::uint32_t rate = 0;
  };
  std::vector<Piece> pieces;
  std::vector<std::string> failures;

  void on_buffer(const pf::CaptureBuffer& buffer) override {
    EXPECT_EQ(buffer.channels, 1U);
    // The samples are copied because the callback reuses one array for its pieces; stored pointers
    // would all show the last one. A missing capture time becomes -1, which matches no time
    // expected here.
    pieces.push_back(
        {{buffer.samples, buffer.samples + buffer.frames}, buffer.capture_nanos.value_or(-1), buffer.sample_rate});
  }
  void on_failed(std::string_view reason) override { failures.emplace_back(reason); }
};

// A tap's callback state and a way to feed its I/O callback buffers of constant channel values.
class TapCallback : public ::testing::Test {
 public:
  RecordingSink sink;
  std::unique_ptr<TapCallbackState> state = std::make_unique<TapCallbackState>();
  // The tests expect this host time to come out as 5000000000 ns, so they rely on a host clock
  // that converts ticks to nanoseconds one to one.
  pf::AudioTimeStamp time{0, 5'000'000'000ULL, 1,
                          pf::kAudioTimeStampHostTimeValid | pf::kAudioTimeStampSampleTimeValid};

  void SetUp() override { reset(TapLayout::interleaved); }

  // Builds a new state instead of clearing the old one, since the atomic flag makes it
  // non-copyable. The sink is assigned in place, so its address stays valid for the new state.
  void reset(TapLayout layout) {
    sink = RecordingSink{};
    state = std::make_unique<TapCallbackState>();
    state->layout = layout;
    state->channels = 2;
    state->sample_rate = 48000;
    state->sink = &sink;
  }

  // Interleaved: one buffer of `frames` frames whose channels hold `values`.
  void feed_interleaved(std::uint64_t frames, std::vector<float> values, std::uint32_t channels_field = 0) {
    std::vector<float> data;
    for (std::uint64_t f = 0; f < frames; ++f) data.insert(data.end(), values.begin(), values.end());
    // A channels_field of 0 means the true number of values per frame; another number makes the
    // buffer's channel field disagree with its data.
    pf::AudioBuffer buffer{channels_field ? channels_field : static_cast<std::uint32_t>(values.size()),
                           static_cast<std::uint32_t>(data.size() * 4), data.data()};
    pf::AudioBufferList list{1, &buffer};
    call(&list);
  }

  // Non-interleaved: one buffer per value.
  void feed_planar(std::vector<std::uint32_t> byte_sizes, std::vector<float> values, bool null_data = false) {
    std::vector<std::vector<float>> planes;
    std::vector<pf::AudioBuffer> buffers;
    // The extra float keeps sizes that are not a multiple of 4 backed by memory: 62 bytes get 16
    // floats, which is 64 bytes.
    for (std::size_t c = 0; c < byte_sizes.size(); ++c) planes.emplace_back(byte_sizes[c] / 4 + 1, values[c]);
    for (std::size_t c = 0; c < byte_sizes.size(); ++c) {
      buffers.push_back({1, byte_sizes[c], null_data ? nullptr : planes[c].data()});
    }
    pf::AudioBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    call(&list);
  }

  void call(const pf::AudioBufferList* list) {
    // Status 0 is expected on each call, failing ones included, because errors travel through the
    // sink and not the return value.
    EXPECT_EQ(tap_io_proc(7, &time, list, &time, nullptr, &time, state.get()), 0);
  }
};

TEST_F(TapCallback, DownmixesAnInterleavedStereoBuffer) {
  feed_interleaved(512, {0.2F, 0.6F});
  ASSERT_EQ(sink.pieces.size(), 1U);
  EXPECT_EQ(sink.pieces[0].samples.size(), 512U);
  EXPECT_EQ(sink.pieces[0].capture_nanos, 5'000'000'000LL);
  EXPECT_EQ(sink.pieces[0].rate, 48000U);
  for (const float v : sink.pieces[0].samples) ASSERT_FLOAT_EQ(v, 0.4F);
  EXPECT_TRUE(sink.failures.empty());
}

// 10000 frames split into 4096, 4096 and a remainder of 1808.
TEST_F(TapCallback, CutsLargeCallbacksIntoPiecesOfAtMost4096Frames) {
  feed_interleaved(10000, {0.5F, 0.5F});
  ASSERT_EQ(sink.pieces.size(), 3U);
  EXPECT_EQ(sink.pieces[0].samples.size(), 4096U);
  EXPECT_EQ(sink.pieces[1].samples.size(), 4096U);
  EXPECT_EQ(sink.pieces[2].samples.size(), 1808U);
  // Each piece is stamped at its place in the callback: the third 8192 frames after the first.
  EXPECT_EQ(sink.pieces[1].capture_nanos, 5'000'000'000LL + 4096LL * 1'000'000'000LL / 48000);
  // 8192 frames at 48000 Hz are 170666666 ns, rounded down, so the third piece is stamped
  // 5170666666.
  EXPECT_EQ(sink.pieces[2].capture_nanos, 5'000'000'000LL + 8192LL * 1'000'000'000LL / 48000);
}

// The first failure ends the stream: it is reported once and nothing more is delivered.
TEST_F(TapCallback, TheFirstFailureIsReportedOnceAndEndsTheStream) {
  // With only the sample time flagged valid, the host time must not be used, even though the field
  // still holds a number.
  time.mFlags = pf::kAudioTimeStampSampleTimeValid;
  feed_interleaved(256, {0.1F, 0.1F});
  EXPECT_EQ(sink.failures, std::vector<std::string>{std::string(callback_error_message(kErrorInvalidHostTime))});
  EXPECT_TRUE(sink.pieces.empty());
  time.mFlags = pf::kAudioTimeStampHostTimeValid;
  // Two planar buffers do not fit the interleaved state and would fail by themselves; the halted
  // flag returns before they are looked at.
  feed_planar({16, 16}, {0.1F, 0.1F});  // a mismatch now: not reported over the first
  feed_interleaved(256, {0.1F, 0.1F});  // and a good buffer: not delivered
  EXPECT_EQ(sink.failures.size(), 1U);
  EXPECT_TRUE(sink.pieces.empty());
}

// Each row breaks one rule of the buffer list check and must give the mismatch message with no
// piece delivered.
TEST_F(TapCallback, BufferListsThatDoNotMatchTheFormat) {
  struct Case {
    const char* what;
    TapLayout layout;
    std::function<void(TapCallback&)> feed;
  };
  const Case cases[] = {
      {"interleaved, wrong channel field", TapLayout::interleaved,
       [](TapCallback& t) {
         // The data is good stereo, but the field claims 1 channel where the state has 2.
         t.feed_interleaved(64, {0.1F, 0.1F}, 1);
       }},
      {"interleaved, three values per frame", TapLayout::interleaved,
       [](TapCallback& t) {
         // The field matches at 2, but 3 frames of 3 values are 9 samples, which two channels
         // cannot share evenly.
         t.feed_interleaved(3, {0.1F, 0.1F, 0.1F}, 2);
       }},
      {"interleaved, two buffers", TapLayout::interleaved,
       [](TapCallback& t) {
         t.feed_planar({8, 8}, {0, 0});
       }},
      {"interleaved, no list", TapLayout::interleaved, [](TapCallback& t) { t.call(nullptr); }},
      {"planar, one buffer", TapLayout::non_interleaved, [](TapCallback& t) { t.feed_planar({64}, {0}); }},
      {"planar, odd byte size", TapLayout::non_interleaved,
       [](TapCallback& t) {
         // 62 bytes leave 2 over after dividing by 4, so the plane does not hold whole floats.
         t.feed_planar({62, 62}, {0, 0});
       }},
      {"planar, sizes differ", TapLayout::non_interleaved,
       [](TapCallback& t) {
         // The first plane holds 16 frames and the second 8, so there is no single frame count.
         t.feed_planar({64, 32}, {0, 0});
       }},
      {"planar, stereo buffer", TapLayout::non_interleaved,
       [](TapCallback& t) {
         t.feed_interleaved(8, {0, 0});
         t.feed_interleaved(8, {0, 0});
       }},
  };
  for (const auto& c : cases) {
    // Without a fresh state the first row would leave the stream halted and later rows would
    // report nothing.
    reset(c.layout);
    c.feed(*this);
    EXPECT_EQ(sink.failures, std::vector<std::string>{std::string(callback_error_message(kErrorBufferMismatch))})
        << c.what;
    EXPECT_TRUE(sink.pieces.empty()) << c.what;
  }
}

// 400 bytes per plane make 100 frames, and 0.25 with -0.75 averages to -0.25. Checking index 99
// shows that the mix runs to the last frame.
TEST_F(TapCallback, DownmixesNonInterleavedBuffers) {
  reset(TapLayout::non_interleaved);
  feed_planar({400, 400}, {0.25F, -0.75F});
  ASSERT_EQ(sink.pieces.size(), 1U);
  EXPECT_EQ(sink.pieces[0].samples.size(), 100U);
  EXPECT_FLOAT_EQ(sink.pieces[0].samples[99], -0.25F);
}

TEST_F(TapCallback, NullDataFailsTheStream) {
  reset(TapLayout::non_interleaved);
  // The sizes agree, so the list passes the shape check and the null pointers are what fails. 5000
  // frames would make two pieces, yet none goes out, since the pointers are checked before the
  // first mix.
  feed_planar({4 * 5000, 4 * 5000}, {0.1F, 0.1F}, /*null_data=*/true);
  EXPECT_EQ(sink.failures, std::vector<std::string>{std::string(callback_error_message(kErrorNullBuffer))});
  EXPECT_TRUE(sink.pieces.empty());
}

// Zero frames return before the data pointer is checked, so an empty vector's pointer, which may
// be null, does no harm.
TEST_F(TapCallback, EmptyBufferIsIgnored) {
  feed_interleaved(0, {0.1F, 0.1F});
  EXPECT_TRUE(sink.pieces.empty());
  EXPECT_TRUE(sink.failures.empty());
}

TEST_F(TapCallback, FormatChangeEndsTheStream) {
  // A notification for another property must leave the stream running.
  const pf::AudioObjectPropertyAddress other{pf::kAudioObjectPropertyName};
  EXPECT_EQ(tap_format_listener(3, 1, &other, state.get()), 0);
  EXPECT_FALSE(state->halted.load());
  EXPECT_TRUE(sink.failures.empty());
  // The format comes second here, so the listener has to look past the first address.
  const pf::AudioObjectPropertyAddress addresses[] = {other, {pf::kAudioTapPropertyFormat}};
  EXPECT_EQ(tap_format_listener(3, 2, addresses, state.get()), 0);
  EXPECT_TRUE(state->halted.load());
  EXPECT_EQ(sink.failures, std::vector<std::string>{std::string(callback_error_message(kErrorFormatChanged))});
  feed_interleaved(64, {0.1F, 0.1F});
  EXPECT_TRUE(sink.pieces.empty());
  // No client data: nothing to do.
  EXPECT_EQ(tap_format_listener(3, 2, addresses, nullptr), 0);
  // The missing client data is noticed before the null list is examined.
  EXPECT_EQ(tap_io_proc(7, &time, nullptr, &time, nullptr, &time, nullptr), 0);
}

// Uses plain numbers instead of the constants, so renumbering a code shows up here. Code 5 stands
// for values with no text of their own.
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
  // The offset of 85333333 ns is more than the 10 left below the maximum, so the sum saturates
  // instead of wrapping to a small time.
  EXPECT_EQ(piece_host_nanos(kMax - 10, 4096, 48000), kMax);
  // 2^63 frames at 1 Hz overflow 64 bits in the product; the 128-bit intermediate saturates.
  EXPECT_EQ(piece_host_nanos(0, 1ULL << 63, 1), kMax);
  // 2^40 frames at 2^40 Hz are exactly one second. The product does not fit 64 bits although the
  // result does.
  EXPECT_EQ(piece_host_nanos(0, 1ULL << 40, 1ULL << 40), 1'000'000'000U);
}

}  // namespace
}  // namespace tesk::core_audio

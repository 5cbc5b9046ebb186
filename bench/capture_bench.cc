// Cost of one real-time capture callback, in nanoseconds: the microphone's for 512 stereo frames
// (I16 and F32: the stream's conversion and downmix, then the hand-over of a block) and the tap's
// I/O callback for 512 stereo frames (downmix, then the hand-over into a ring slot). Goal: under
// 2 microseconds each.
// The recorder's side (returning the block, freeing the slot) is included, as one cheap step.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/mic_capture.h"
#include "core_audio/sample_conversion.h"
#include "core_audio/tap_callback.h"
#include "system_audio/system_capture.h"

namespace {

namespace pf = tesk::platform;
using tesk::audio::MicShared;

constexpr std::size_t kFrames = 512;
constexpr std::size_t kChannels = 2;

template <class T>
std::vector<T> stereo_sine(T scale) {
  std::vector<T> data(kFrames * kChannels);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t frame = i / kChannels;  // both channels of a frame carry the same sample
    data[i] = static_cast<T>(std::sin(static_cast<double>(frame) * 0.05) * static_cast<double>(scale));
  }
  return data;
}

template <class T>
void mic_callback(benchmark::State& state, pf::SampleFormat format, T scale) {
  const auto data = stereo_sine<T>(scale);
  const auto shared = tesk::audio::make_mic_shared();
  const auto convert = tesk::core_audio::mono_converter(format);
  std::vector<float> mono(kFrames);
  pf::CaptureBuffer buffer;
  buffer.samples = mono.data();
  buffer.frames = kFrames;
  buffer.sample_rate = 48000;
  buffer.capture_nanos = 1'000'000;
  for (auto _ : state) {
    convert(data.data(), kFrames, kChannels, mono.data());
    shared->on_buffer(buffer);
    // Hand the block straight back, as the recorder eventually does.
    auto block = shared->filled_blocks.pop();
    benchmark::DoNotOptimize(block);
    shared->free_blocks.push(*block);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}

void BM_MicCallbackI16(benchmark::State& state) { mic_callback<std::int16_t>(state, pf::SampleFormat::I16, 20000); }
void BM_MicCallbackF32(benchmark::State& state) { mic_callback<float>(state, pf::SampleFormat::F32, 0.6F); }

void BM_TapCallback(benchmark::State& state) {
  auto data = stereo_sine<float>(0.6F);
  auto shared = std::make_unique<tesk_system_audio_cleanroom::SystemShared>();
  auto tap = std::make_unique<tesk::core_audio::TapCallbackState>();
  tap->channels = kChannels;
  tap->sample_rate = 48000;
  tap->sink = shared.get();
  pf::AudioBuffer buffer{kChannels, static_cast<std::uint32_t>(data.size() * sizeof(float)), data.data()};
  const pf::AudioBufferList list{1, &buffer};
  const pf::AudioTimeStamp time{0, 123456789, 1, pf::kAudioTimeStampHostTimeValid};
  for (auto _ : state) {
    tesk::core_audio::tap_io_proc(1, &time, &list, &time, nullptr, &time, tap.get());
    // Free the slot, as pop_chunk does after copying it out.
    shared->read_index.store(shared->write_index.load(std::memory_order_acquire), std::memory_order_release);
  }
  benchmark::DoNotOptimize(shared->ring[0].samples[0]);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}

BENCHMARK(BM_MicCallbackI16);
BENCHMARK(BM_MicCallbackF32);
BENCHMARK(BM_TapCallback);

}  // namespace

BENCHMARK_MAIN();

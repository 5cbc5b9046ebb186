// Throughput of WavWriter::push_sample, the per-sample path of both recording tracks and the
// mixdown. Goal: at least 200 million samples per second, buffer writes to the file included.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "wav/wav_writer.h"

namespace {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "tesk-wav-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A 440 Hz tone at 48 kHz driven slightly past full scale, so clipping is exercised too.
std::vector<float> test_signal() {
  std::vector<float> s(4800);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = 1.2f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
  }
  return s;
}

void BM_PushSample(benchmark::State& state) {
  ScratchDir dir;
  const fs::path path = dir.path() / "bench.wav";
  const std::vector<float> signal = test_signal();
  // The file is started over every 64 Mi samples (128 MiB) to bound disk use.
  constexpr std::uint64_t kRestartAfter = std::uint64_t{64} << 20;

  std::optional<tesk::wav::WavWriter> writer;
  auto open = [&] {
    writer.reset();  // close the previous file before truncating it
    auto created = tesk::wav::WavWriter::create(path, 48000);
    if (!created) {
      state.SkipWithError(created.error().chain().c_str());
      return false;
    }
    writer.emplace(std::move(created).value());
    return true;
  };
  if (!open()) return;
  for (auto _ : state) {
    for (float v : signal) {
      if (!writer->push_sample(v).ok()) [[unlikely]] {
        state.SkipWithError("push_sample failed");
        return;
      }
    }
    if (writer->written_samples() >= kRestartAfter) [[unlikely]] {
      state.PauseTiming();
      if (!open()) return;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(signal.size()));
  state.SetBytesProcessed(state.items_processed() * 2);
}
BENCHMARK(BM_PushSample);

}  // namespace

BENCHMARK_MAIN();

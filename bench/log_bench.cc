// Cost of emitting. An event whose level is filtered out must cost next to nothing (one atomic
// load); a written event pays for rendering, the sink's mutex and one write.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "log/events.h"
#include "log/log.h"

namespace tesk::log {
namespace {

// Before installation (tesk-cli's situation): the level check alone.
void BM_EventBeforeInstall(benchmark::State& state) {
  for (auto _ : state) microphone_samples_dropped(480, 12);
}
BENCHMARK(BM_EventBeforeInstall);

void install_dev_null() {
  static const bool kDone = [] {
    if (!install("/dev/null").ok()) std::abort();
    return true;
  }();
  (void)kDone;
}

// Installed at DEBUG; a TRACE event is filtered out.
void BM_FilteredEvent(benchmark::State& state) {
  install_dev_null();
  for (auto _ : state) {
    if (enabled(Level::trace)) emit(Level::trace, target::kRecorder, "trace_probe");
  }
}
BENCHMARK(BM_FilteredEvent);

// A whole line rendered and written (to /dev/null), mutex included.
void BM_EventWritten(benchmark::State& state) {
  install_dev_null();
  for (auto _ : state) {
    recording_started("2025-03-14 09-26-53", "MacBook Pro Microphone", "MacBook Pro Speakers", 48000, 48000, true);
  }
}
BENCHMARK(BM_EventWritten);

}  // namespace
}  // namespace tesk::log

// CPU time of the recording's threads per minute of recorded audio, with the simulated 48 kHz
// microphone (480-frame callbacks) and a 48 kHz stereo tap (512-frame callbacks). Goal: below
// 0.5% of one core. The recording runs in real time: pass its length in seconds (default 30).
//
// The CPU time comes from /proc/self/task/<tid>/schedstat (nanoseconds on CPU) of the tasks
// named "tesk-recorder" (the drain), "tesk-rec-writer" (the files) and "tesk-rec-mics" (the
// automatic microphone check), read just before the recording is stopped, so the figure covers
// the start phase and the steady state but not the final padding and finalization.

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "capture/select_backend.h"
#include "recorder/event_sink.h"
#include "recorder/recorder.h"
#include "testing/scenario_file.h"

namespace {

namespace fs = std::filesystem;

// Nanoseconds on CPU of this process's task called `name`, if there is one.
std::optional<std::uint64_t> task_cpu_nanos(const std::string& name) {
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::optional<std::uint64_t> found;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const fs::path task = fs::path("/proc/self/task") / entry->d_name;
    std::ifstream comm(task / "comm");
    std::string task_name;
    std::getline(comm, task_name);
    if (task_name != name) continue;
    std::ifstream schedstat(task / "schedstat");
    std::uint64_t on_cpu = 0;
    if (schedstat >> on_cpu) found = on_cpu;
  }
  closedir(tasks);
  return found;
}

// Notes whether the recording finished; the other events are of no interest here.
class FinishSink final : public tesk::recorder::EventSink {
 public:
  void report(tesk::recorder::RecorderEvent event) override {
    if (std::holds_alternative<tesk::recorder::Finished>(event)) finished = true;
  }
  std::atomic<bool> finished{false};
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  char tmpl[] = "/tmp/tesk-recorder-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path scenario = dir / "scenario.json";
  tesk::testing::write_scenario(scenario,
                                {{"default_input", "Built-in Microphone"},
                                 {"default_output", "Built-in Speakers"},
                                 {"devices",
                                  {{{"name", "Built-in Microphone"}, {"sample_rate", 48000}, {"buffer_frames", 480}},
                                   {{"name", "Built-in Speakers"}, {"input_channels", 0}}}},
                                 {"tap", {{"sample_rate", 48000}, {"channels", 2}, {"buffer_frames", 512}}}});
  const std::shared_ptr<tesk::platform::CaptureBackend> hardware =
      tesk::capture::make_backend("sim:" + scenario.string());
  const fs::path folder = dir / "recording";
  fs::create_directory(folder);

  auto events = std::make_shared<FinishSink>();
  auto handle = tesk::recorder::start(hardware, {folder, "Built-in Microphone", false}, events);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto cpu = task_cpu_nanos("tesk-recorder");
  const auto writer_cpu = task_cpu_nanos("tesk-rec-writer");
  const auto mics_cpu = task_cpu_nanos("tesk-rec-mics");
  if (cpu) *cpu += writer_cpu.value_or(0) + mics_cpu.value_or(0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  handle.stop();
  std::move(handle).join();

  const bool finished = events->finished;
  fs::remove_all(dir);
  if (!cpu || !finished) {
    std::fprintf(stderr, "recording did not run (cpu read: %s, finished: %s)\n", cpu ? "yes" : "no",
                 finished ? "yes" : "no");
    return 1;
  }
  const double cpu_ms = static_cast<double>(*cpu) / 1e6;
  const double per_minute = cpu_ms * 60.0 / wall;
  std::printf(
      "recorded %.1f s; recording threads CPU %.1f ms (writer %.1f ms) = %.1f ms per minute = %.3f%% of one "
      "core (goal < 0.5%%)\n",
      wall, cpu_ms, static_cast<double>(writer_cpu.value_or(0)) / 1e6, per_minute, per_minute / 600.0);
  return 0;
}

// The catalogue reads every recording's meta.json on each call. This measures
// list_recordings over 10,000 folders against the floor of reading the same files raw
// (listing plus open/read/close), so the ratio shows what parsing and sorting cost.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "data_store/catalogue.h"
#include "data_store/meta.h"
#include "data_store/paths.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFolders = 10000;

// A private HOME with kFolders recordings, built once for the whole run.
class Fixture {
 public:
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tesk-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(tesk::recordings_dir());
    using namespace std::chrono;
    for (int i = 0; i < kFolders; ++i) {
      tesk::Meta m;
      m.status = tesk::RecordingStatus::done;
      m.started_at = tesk::DateTime::at_offset(sys_days(2025y / 1 / 1) + minutes(7 * i) + microseconds(i), 3600);
      m.duration_sec = 60 + static_cast<uint64_t>(i % 3600);
      m.sample_rate = 48000;
      m.tracks.mixed = "mixed.m4a";
      m.devices = {"MacBook Pro Microphone", "MacBook Pro Speakers", {{12, "AirPods Pro"}}};
      m.warnings = {"audio_dropped"};
      m.dropped = {0, 1200};
      const fs::path folder = tesk::recordings_dir() / ("rec-" + std::to_string(i));
      fs::create_directory(folder);
      if (!m.save(folder).ok()) std::abort();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

 private:
  fs::path home_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListRecordings(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto list = tesk::list_recordings(UINT64_MAX);
    if (list.size() != kFolders) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kFolders);
}
BENCHMARK(BM_ListRecordings)->Unit(benchmark::kMillisecond);

// The floor: list the folders and read each meta.json into a buffer, nothing else.
void BM_ReadMetaFilesRaw(benchmark::State& state) {
  fixture();
  const std::string dir = tesk::recordings_dir().string();
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    size_t total = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string path = dir + "/" + e->d_name + "/meta.json";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
      ::close(fd);
    }
    closedir(d);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kFolders);
}
BENCHMARK(BM_ReadMetaFilesRaw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

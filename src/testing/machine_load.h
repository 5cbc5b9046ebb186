#pragma once
// Load from other programs on the machine, for the harnesses that check a recording keeps up
// with it: a writer that fills a large file and flushes it, round after round (what
// `dd if=/dev/zero of=FILE bs=1M count=N conv=fsync` does in a loop), and busy loops that spin on
// the CPU. Each runs as a child process that is killed when its owner is dropped and, through
// PR_SET_PDEATHSIG, when the thread that started it dies in any way: start them from a thread
// that lives for the whole run (the main thread).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "testing/core_process.h"

namespace tesk::testing {

class DiskFlushLoad {
 public:
  // The rounds of all writers together are cut to a quarter of the free space of `file`'s
  // filesystem, in whole MiB; when that leaves a writer less than 4 MiB there is none at all
  // (round_bytes() is 0).
  static constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

  // Starts `writers` writers, each on its own file (`file` with ".1", ".2", ... appended). Each
  // round creates the file, removes its name at once (so no file can outlive its writer,
  // however it ends), writes `round_bytes` of zeros in 1 MiB writes, fsyncs and closes it, which
  // frees the space. Several writers flushing at once stall the disk longer than one (a faster
  // disk needs more of them to stall as long). Throws when the free space cannot be read or fork
  // fails.
  DiskFlushLoad(const std::filesystem::path& file, std::uint64_t round_bytes, int writers = 1);
  ~DiskFlushLoad();
  DiskFlushLoad(const DiskFlushLoad&) = delete;
  DiskFlushLoad& operator=(const DiskFlushLoad&) = delete;

  // Kills the writers and reaps them, which can take as long as a flush in progress (a process
  // waiting for the disk dies when the wait ends). Idempotent.
  void stop() { writers_.clear(); }

  // The size of one writer's round after the free-space cut.
  [[nodiscard]] std::uint64_t round_bytes() const { return round_bytes_; }
  // Bytes written so far (flushed or not), and rounds completed with their fsync, by all writers.
  // Readable while they run and after they stopped.
  [[nodiscard]] std::uint64_t bytes_written() const;
  [[nodiscard]] std::uint64_t rounds_flushed() const;

 private:
  struct Counters;
  std::uint64_t round_bytes_ = 0;
  Counters* counters_ = nullptr;  // shared with the writers (an anonymous shared mapping)
  std::vector<CoreProcess> writers_;
};

// `count` processes, each spinning on the CPU until stopped.
class BusyLoops {
 public:
  explicit BusyLoops(int count);
  ~BusyLoops() { stop(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  // Kills and reaps them all. Idempotent.
  void stop() { loops_.clear(); }

 private:
  std::vector<CoreProcess> loops_;
};

}  // namespace tesk::testing

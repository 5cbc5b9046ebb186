#include "testing/machine_load.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace tesk::testing {

namespace {

constexpr std::size_t kBlock = 1 << 20;  // dd's bs=1M

// In a child just forked: die with the thread that forked us. If that happened before the
// prctl took effect, the parent is already someone else.
void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
}

}  // namespace

// Written by the writer, read by its owner: lock-free atomics work across processes in a shared
// mapping.
struct DiskFlushLoad::Counters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> rounds{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

DiskFlushLoad::DiskFlushLoad(const std::filesystem::path& file, std::uint64_t round_bytes, int writers) {
  struct statvfs fs {};
  if (::statvfs(file.parent_path().c_str(), &fs) != 0) {
    throw std::runtime_error("cannot read the free space of " + file.parent_path().string());
  }
  const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  const auto count = static_cast<std::uint64_t>(std::max(writers, 1));
  round_bytes_ = std::min(round_bytes, free_bytes / 4 / count) / kMiB * kMiB;
  if (round_bytes_ < 4 * kMiB || writers < 1) round_bytes_ = 0;

  void* shared = ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
  counters_ = new (shared) Counters;
  if (round_bytes_ == 0) return;

  // Everything a child needs is made before fork: it runs only system calls.
  const std::vector<char> zeros(kBlock, 0);
  const std::uint64_t blocks = round_bytes_ / kBlock;
  Counters* const counters = counters_;
  const pid_t parent = ::getpid();
  for (int w = 1; w <= writers; ++w) {
    const std::string path = file.string() + "." + std::to_string(w);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      die_with_parent(parent);
      for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(1);
        ::unlink(path.c_str());
        for (std::uint64_t b = 0; b < blocks; ++b) {
          const ssize_t n = ::write(fd, zeros.data(), zeros.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;  // the disk is full after all: flush what there is
          counters->bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
        ::fsync(fd);
        ::close(fd);
        counters->rounds.fetch_add(1, std::memory_order_relaxed);
      }
    }
    writers_.emplace_back(pid);
  }
}

DiskFlushLoad::~DiskFlushLoad() {
  stop();
  if (counters_ != nullptr) ::munmap(counters_, sizeof(Counters));
}

std::uint64_t DiskFlushLoad::bytes_written() const { return counters_->bytes.load(std::memory_order_relaxed); }

std::uint64_t DiskFlushLoad::rounds_flushed() const { return counters_->rounds.load(std::memory_order_relaxed); }

BusyLoops::BusyLoops(int count) {
  const pid_t parent = ::getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      die_with_parent(parent);
      // `while(1);` in a shell: all the CPU a scheduler gives an ordinary process.
      volatile std::uint64_t spins = 0;
      for (;;) spins = spins + 1;
    }
    loops_.emplace_back(pid);
  }
}

}  // namespace tesk::testing

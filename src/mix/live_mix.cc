#include "mix/live_mix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/file_util.h"
#include "mix/track_reader.h"
#include "wav/wav_format.h"

namespace tesk::mix {

namespace {

// Values are mixed and sent in blocks of this many.
constexpr std::size_t kBlock = 4000;
// How long one wait for room in the pipe lasts before the stop flag and the deadline are
// looked at again.
constexpr int kPipeWaitMs = 100;

bool expired(Deadline deadline) { return platform::uptime_now() >= deadline; }

// Samples after the header by the file's size, 0 for a file that cannot be looked at.
std::uint64_t samples_on_disk(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= static_cast<off_t>(wav::kHeaderSize)) return 0;
  return (static_cast<std::uint64_t>(st.st_size) - wav::kHeaderSize) / wav::kBytesPerFrame;
}

// write(2) on a pipe whose reader may be gone: EPIPE comes back as an error instead of a
// SIGPIPE for the process, whatever the process does with that signal.
ssize_t write_to_pipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_signal;
  sigset_t old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t n = ::write(fd, data, size);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    // The signal raised for this write is pending on this thread; take it away.
    const timespec zero{};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

// The follow-up's whole state: owned by the thread while it runs, then by finish().
struct LiveMix::Follower {
  // Why sending stopped.
  enum class Sent { all, interrupted };

  Follower(const std::filesystem::path& folder, const std::string& mic_name, const std::string& system_name,
           const MixOptions& options, const std::atomic<bool>& stop)
      : mic_path(folder / mic_name),
        system_path(folder / system_name),
        part_path(folder / kMixedPart),
        options(options),
        stop(stop) {}

  // While recording: mixes and sends every value whose samples are on disk. A louder moment
  // that changed the gain starts the conversion over once the peak is known up to the end of
  // what is on disk, so that one loud passage costs one restart. Any error leaves the job to
  // the stop (`broken`).
  void follow() {
    if (broken) return;
    if (!mic) {
      // Priming takes two samples of each track; the margin of safe_output_length asks for more.
      if (samples_on_disk(mic_path) < 16 || samples_on_disk(system_path) < 16) return;
      if (Status s = start(); !s) return give_up(s.error());
    }
    mic->grow(samples_on_disk(mic_path));
    system->grow(samples_on_disk(system_path));
    const std::uint64_t target = std::min(mic->safe_output_length(mic->samples_at_open()),
                                          system->safe_output_length(system->samples_at_open()));
    if (Status s = produce(target, std::nullopt); !s) return give_up(s.error());
    if (!stale || stop.load(std::memory_order_relaxed)) return;
    if (restarts.load(std::memory_order_relaxed) >= options.max_restarts)
      return give_up(Error("the gain of the mix kept changing"));
    restarts.fetch_add(1, std::memory_order_relaxed);
    gain = gain_for_peak(peak);
    stale = false;
    if (Status s = start(); !s) give_up(s.error());
  }

  // At stop, on finished tracks: the rest of the mix, the converter's end and the rename. When
  // much of the call is still to convert (the follow-up never started, fell far behind or
  // restarted late), the whole mixdown with the fast coder is the quicker way, and the error
  // says so.
  Status complete(Deadline deadline) {
    if (broken) return *broken;
    if (stale) return Error("the gain of the mix changed");
    if (!mic) return Error("the tracks were not followed");
    for (TrackReader* reader : {&*mic, &*system}) {
      auto samples = reader->count_samples();
      if (!samples) return samples.error();
      if (*samples < reader->samples_at_open()) return Error("a track lost samples while being mixed");
      reader->grow(*samples);
    }
    const std::uint64_t n = std::max(mic->output_length(), system->output_length());
    // The converter runs at a low priority and with the slower default coder: beyond a minute,
    // and beyond a third of the call, what is left is done faster by the whole mixdown.
    const std::uint64_t left = n - std::min(n, produced);
    if (left > std::uint64_t{60} * kOutputRate && left > n / 3) return Error("too much of the mix was left");
    if (Status s = produce(n, deadline); !s) return s;
    pipe.reset();  // the end of the mix: the converter finishes its file
    if (Status s = await_converter(*converter, deadline, options); !s) return s;
    if (Status s = file::chmod(part_path, 0600); !s) return s;
    std::error_code ec;
    std::filesystem::rename(part_path, part_path.parent_path() / kMixedM4a, ec);
    if (ec) return Error::os(ec.value());
    return {};
  }

  // Stops the converter (killed and reaped) and removes its unfinished file.
  void discard() {
    pipe.reset();
    converter.reset();
    pending.clear();
    pending_sent = 0;
    pipe_error.reset();
    remove_quietly(part_path);
  }

  // Opens both tracks from their beginning and starts a converter reading the mix from a pipe.
  Status start() {
    discard();
    auto m = open_growing_track(mic_path);
    if (!m) return m.error();
    auto s = open_growing_track(system_path);
    if (!s) return s.error();
    mic.emplace(std::move(*m));
    system.emplace(std::move(*s));
    produced = 0;
    sent.store(0, std::memory_order_relaxed);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os();
    file::UniqueFd read_end(fds[0]);
    file::UniqueFd write_end(fds[1]);
    const ConverterCommand command = options.stream_converter(part_path);
    auto child = ChildProcess::spawn(command.program, command.args, {}, read_end.get());
    if (!child) return child.error();
    // Only the converter reads the pipe: once it is gone, writes fail instead of blocking.
    read_end.reset();
    if (::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) != 0) return Error::last_os();
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(child->pid()), options.background_nice);
    converter.emplace(std::move(*child));
    pipe = std::move(write_end);
    return {};
  }

  // Mixes values up to `target` and sends them. Without a deadline (while recording) the stop
  // flag interrupts it, and a louder moment that changes the gain makes the conversion stale:
  // it is dropped, and only the peak is followed from there. At stop a changed gain is an error.
  Status produce(std::uint64_t target, std::optional<Deadline> deadline) {
    if (!stale && send_pending(deadline) == Sent::interrupted) return interrupted(deadline);
    float m[kBlock];
    float s[kBlock];
    while (produced < target) {
      if (!deadline && stop.load(std::memory_order_relaxed)) return {};
      if (deadline && expired(*deadline)) return Error(std::string(kTimedOut));
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, target - produced));
      mic->fill(m, count);
      system->fill(s, count);
      if (mic->error()) return *mic->error();
      if (system->error()) return *system->error();
      const float block = block_peak(m, s, count);
      if (block > peak) {
        peak = block;
        if (gain_for_peak(peak) != gain) {
          // Everything sent so far is at the wrong gain.
          if (deadline) return Error("the gain of the mix changed");
          if (!stale) discard();
          stale = true;
        }
      }
      produced += count;
      if (stale) continue;
      pending.resize(count);
      for (std::size_t i = 0; i < count; ++i) pending[i] = wav::encode_sample((m[i] + s[i]) * gain);
      pending_sent = 0;
      if (send_pending(deadline) == Sent::interrupted) return interrupted(deadline);
      sent.store(produced, std::memory_order_relaxed);
    }
    return {};
  }

  Status interrupted(std::optional<Deadline> deadline) {
    if (pipe_error) return *pipe_error;
    if (deadline) return Error(std::string(kTimedOut));
    return {};  // the stop: finish() goes on from here
  }

  // Writes the encoded values not yet in the pipe. Interrupted by the stop flag while
  // recording, by the deadline at stop, or by a write error (then pipe_error is set).
  Sent send_pending(std::optional<Deadline> deadline) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pending.data());
    const std::size_t size = pending.size() * sizeof(std::int16_t);
    while (pending_sent < size) {
      const ssize_t n = write_to_pipe(pipe.get(), bytes + pending_sent, size - pending_sent);
      if (n > 0) {
        pending_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        pipe_error = Error::last_os();
        return Sent::interrupted;
      }
      if (deadline ? expired(*deadline) : stop.load(std::memory_order_relaxed)) return Sent::interrupted;
      pollfd p{pipe.get(), POLLOUT, 0};
      (void)::poll(&p, 1, kPipeWaitMs);
    }
    return Sent::all;
  }

  void give_up(Error error) {
    broken = std::move(error);
    discard();
  }

  const std::filesystem::path mic_path;
  const std::filesystem::path system_path;
  const std::filesystem::path part_path;
  const MixOptions& options;
  const std::atomic<bool>& stop;

  std::optional<TrackReader> mic;
  std::optional<TrackReader> system;
  std::optional<ChildProcess> converter;
  file::UniqueFd pipe;
  std::vector<std::int16_t> pending;  // encoded values, pending_sent bytes of them in the pipe
  std::size_t pending_sent = 0;
  std::optional<Error> pipe_error;
  std::uint64_t produced = 0;  // output values mixed since the conversion (re)started
  float peak = 0.0f;
  float gain = 1.0f;
  std::atomic<int> restarts{0};        // also read by LiveMix::restarts() while the thread runs
  std::atomic<std::uint64_t> sent{0};  // values in the pipe since the last (re)start, likewise
  bool stale = false;                  // the gain changed since the conversion started
  std::optional<Error> broken;         // set once the follow-up has given up
};

LiveMix::LiveMix(std::filesystem::path folder, std::string mic_name, std::string system_name, MixOptions options)
    : folder_(std::move(folder)),
      mic_name_(std::move(mic_name)),
      system_name_(std::move(system_name)),
      options_(std::move(options)),
      follower_(std::make_unique<Follower>(folder_, mic_name_, system_name_, options_, stop_)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Without the thread the whole job is left to the stop.
    follower_->broken = Error(std::string("spawn mix thread: ") + e.what());
  }
}

LiveMix::~LiveMix() {
  stop_thread();
  follower_->discard();
}

int LiveMix::restarts() const { return follower_->restarts.load(std::memory_order_relaxed); }

std::uint64_t LiveMix::sent() const { return follower_->sent.load(std::memory_order_relaxed); }

void LiveMix::stop_thread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_one();
  thread_.join();
}

void LiveMix::run() {
  pthread_setname_np(pthread_self(), "tesk-mix");
  // A nice value of a thread of its own on Linux: the follow-up yields to everything else.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), options_.background_nice);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, options_.follow_interval, [this] { return stop_.load(std::memory_order_relaxed); });
    if (stop_.load(std::memory_order_relaxed)) return;
    lock.unlock();
    try {
      follower_->follow();
    } catch (const std::exception& e) {
      // Out of memory, say: the follow-up stops and the stop does the whole job.
      follower_->give_up(Error(std::string("mix follow-up: ") + e.what()));
    }
    lock.lock();
  }
}

Result<std::string> LiveMix::finish() {
  const Deadline deadline = platform::uptime_now() + options_.budget;
  stop_thread();
  if (finished_) return Error("the combined file was already finished");
  finished_ = true;

  Status done = follower_->complete(deadline);
  if (done) return std::string(kMixedM4a);
  follower_->discard();
  if (done.error().message() == kTimedOut) return done.error();

  // The follow-up could not be used: the whole job, in what is left of the budget.
  fell_back_ = true;
  MixOptions rest = options_;
  rest.budget = std::max(deadline - platform::uptime_now(), platform::UptimeClock::duration::zero());
  return write_mixed(folder_, mic_name_, system_name_, rest);
}

}  // namespace tesk::mix

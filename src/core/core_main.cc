#include "core/core_main.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "base/file_util.h"
#include "capture/select_backend.h"
#include "consent/notice.h"
#include "core/core_state.h"
#include "core/ipc/ipc_server.h"
#include "core/ipc/reply_relay.h"
#include "data_store/catalogue.h"
#include "data_store/data_dir.h"
#include "data_store/paths.h"
#include "log/events.h"
#include "log/log.h"
#include "log/trim_log.h"
#include "platform/capture_backend.h"
#include "platform/os_info.h"

namespace tesk::core {
namespace {

constexpr std::uint64_t kLogLimit = 1048576;
constexpr std::uint64_t kLogKeep = 524288;
constexpr auto kLoopWait = std::chrono::seconds(1);
// How long the exit waits for settled answers to be written to their clients.
constexpr auto kAnswerFlushWait = std::chrono::seconds(2);
constexpr std::time_t kDeviceRefreshPeriod = 15;
constexpr std::string_view kNoticeFirst = "Accept the recording notice first";

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tesk-core: fatal: %s\n", what);
  std::fflush(stderr);
  std::_Exit(101);
}

// The single-instance lock: "core.lock" held with an exclusive flock for the process's life.
Result<file::UniqueFd> acquire_core_lock() {
  if (auto dirs = ensure_dirs(); !dirs) return dirs.error();
  auto fd = file::open(lock_file(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return fd.error();
  if (auto mode = file::fchmod(fd->get(), 0600); !mode) return mode.error();
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return Error::last_os();
  return std::move(*fd);
}

// Termination signals are blocked in every thread and taken by one watcher thread, which turns
// each into a message for the main loop: a kill, a logout or a system shutdown then stops and
// finalizes a recording like quit does.
sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void start_signal_watcher(CoreSender sender) {
  try {
    std::thread([sender = std::move(sender)] {
      pthread_setname_np(pthread_self(), "tesk-signals");
      const sigset_t set = termination_signals();
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) sender.send(TerminationSignal{signal});
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("spawn signal thread");
  }
}

void start_ipc_thread(CoreSender sender) {
  try {
    std::thread([sender = std::move(sender)]() mutable {
      pthread_setname_np(pthread_self(), "tesk-ipc");
      ipc::run_ipc_server(socket_file(), std::move(sender));
    }).detach();
  } catch (const std::system_error&) {
    fatal("spawn ipc thread");
  }
}

// Device names in the state: the real ones once the recording notice is accepted.
bool refresh_if_notice_accepted(CoreState& state) {
  if (!consent::require_notice(consent_notice_file())) return false;
  state.refresh_devices();
  return true;
}

void main_loop(CoreState& state, CoreQueue::Receiver& queue, pid_t shell_pid) {
  std::time_t last_refresh = -1;  // the second of the last device refresh while idle
  for (;;) {
    std::optional<CoreMessage> message;
    const auto outcome = queue.receive_until(message, Clock::now() + kLoopWait);
    if (outcome == CoreQueue::Outcome::ended) return;
    if (outcome == CoreQueue::Outcome::item) {
      if (auto* request = std::get_if<RequestMessage>(&*message)) {
        if (state.handle_request(std::move(request->request), std::move(request->reply)) == CoreState::Flow::quit) {
          return;
        }
      } else if (std::holds_alternative<TerminationSignal>(*message)) {
        return;
      } else {
        state.handle_event(std::move(*message));
      }
    }
    state.check_start_deadline();
    if (::getppid() != shell_pid) {
      log::shell_gone_exiting();
      return;
    }
    if (state.started()) {
      state.refresh_state();  // a fresh elapsed time and levels about once a second
      continue;
    }
    // Once in every 15th second, however many messages wake the loop during it.
    if (const std::time_t now = std::time(nullptr); now % kDeviceRefreshPeriod == 0 && now != last_refresh) {
      last_refresh = now;
      if (refresh_if_notice_accepted(state)) state.write_state();
    }
  }
}

}  // namespace

int run_core() {
  // The shell is our parent now. Read first: a shell that goes away after this moment is noticed by
  // the main loop, while one that goes before it would leave us adopted and watching our new parent.
  const pid_t shell_pid = ::getppid();
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t blocked = termination_signals();
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);  // inherited by every thread started below

  if (auto secured = secure_existing_data(); !secured) {
    std::fprintf(stderr, "tesk could not secure its data directory: %s\n", secured.error().message().c_str());
    return 1;
  }
  (void)ensure_dirs();
  (void)trim_log(log_file(), kLogLimit, kLogKeep);
  log::install_or_die(log_file());
  log::tesk_core_starting(platform::os_version_text(), platform::build_arch());

  auto lock = acquire_core_lock();
  if (!lock) {
    log::another_core_is_running(lock.error().message());
    // Whoever started this one is told why it ends, and that it did not run.
    if (lock.error().os_code() == EWOULDBLOCK) {
      std::fprintf(stderr, "tesk-core: another tesk-core is already running for this user (%s is locked)\n",
                   lock_file().c_str());
    } else {
      std::fprintf(stderr, "tesk-core: cannot take the lock %s: %s\n", lock_file().c_str(),
                   lock.error().message().c_str());
    }
    return 1;
  }

  auto [sender, queue] = CoreQueue::make();
  start_ipc_thread(sender);
  start_signal_watcher(sender);

  // The hardware, chosen once for the process. Shared with every recorder thread, including one
  // abandoned at shutdown while stuck in a device call; the process ends with _Exit below, so the
  // backend is never destroyed under such a thread.
  const std::shared_ptr<platform::CaptureBackend> hardware = capture::make_backend_from_environment();
  {
    CoreState state(hardware, Settings::load(), sender);
    if (const auto stale = mark_stale_recordings(); stale != 0) log::marked_interrupted_recordings(stale);
    if (!refresh_if_notice_accepted(state)) state.show_device_text(std::string(kNoticeFirst));
    state.write_state();

    main_loop(state, queue, shell_pid);

    // Requests arriving from now on are answered "app is shutting down" at once instead of
    // waiting in the queue while a recording is stopped.
    queue.close();
    state.shutdown();
    std::error_code ec;
    std::filesystem::remove(socket_file(), ec);
  }
  // Messages still queued are not handled; dropping them answers their clients "no response".
  for (std::optional<CoreMessage> message; queue.try_receive(message) == CoreQueue::Outcome::item;) message.reset();
  // Answers already settled ("quitting", the summary of a stop that shutdown finished) are still
  // on their way out on the ipc thread; they go before the process does, within a bound.
  (void)ipc::unwritten_answers::wait_until_written(Clock::now() + kAnswerFlushWait);
  lock->reset();
  // The detached threads end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tesk::core

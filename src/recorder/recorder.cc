#include "recorder/recorder.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/utf8.h"
#include "log/events.h"
#include "recorder/run.h"

namespace tesk::recorder {
namespace {

// The recorder thread's nice value when the process may raise it.
constexpr int kRecorderNice = -10;

}  // namespace

RecorderHandle start(std::shared_ptr<platform::CaptureBackend> hardware, StartParams params,
                     std::shared_ptr<EventSink> events, RecorderOptions options) {
  auto [commands, receiver] = CommandQueue::make();
  auto gate = std::make_shared<StartGate>();
  std::filesystem::path folder = params.folder;
  std::thread thread;
  try {
    thread = std::thread([hardware = std::move(hardware), params = std::move(params), receiver = std::move(receiver),
                          gate, events = std::move(events), options = std::move(options)]() mutable {
      pthread_setname_np(pthread_self(), "tesk-recorder");
      // The drain must keep its pace even while other programs keep both CPUs busy: the
      // capture queues hold a fraction of a second. A raised priority needs the right to it
      // (root, CAP_SYS_NICE or an RLIMIT_NICE allowance); without it the thread keeps its own.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kRecorderNice);
      recorder_thread(RunInput{std::move(params), std::move(receiver), gate, std::move(events), std::move(options),
                               std::move(hardware)});
      gate->mark_ended();
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn recorder thread: %s\n", e.what());
    std::abort();
  }
  return RecorderHandle(std::move(folder), std::move(commands), std::move(gate), std::move(thread));
}

RecorderHandle& RecorderHandle::operator=(RecorderHandle&& other) noexcept {
  if (this != &other) {
    finish();
    folder_ = std::move(other.folder_);
    commands_ = std::move(other.commands_);
    gate_ = std::move(other.gate_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

RecorderHandle::~RecorderHandle() { finish(); }

void RecorderHandle::switch_mic(std::optional<std::string> mic) {
  if (commands_) commands_->send(SwitchMic{std::move(mic)});
}

void RecorderHandle::stop() {
  if (commands_) commands_->send(Stop{});
}

bool RecorderHandle::cancel_start() {
  const bool cancelled = gate_ && gate_->cancel();
  stop();
  return cancelled;
}

void RecorderHandle::join() && {
  if (thread_.joinable()) thread_.join();
  commands_.reset();
}

bool RecorderHandle::join_until(std::chrono::steady_clock::time_point deadline) && {
  if (!thread_.joinable()) return true;
  if (gate_ && !gate_->wait_ended(deadline)) {
    thread_.detach();
    commands_.reset();
    return false;
  }
  std::move(*this).join();
  return true;
}

// Closing the command queue reads as Stop to the recorder, which then finalizes; waiting for it
// keeps the process from ending under a recording that is still being written.
void RecorderHandle::finish() {
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

std::string recording_id(const std::filesystem::path& folder) {
  // The last normal component: "." and empty components (a trailing separator) are skipped;
  // a path ending in ".." or a root has none.
  std::filesystem::path last;
  for (const auto& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == "..") return {};
  return utf8::to_valid_lossy(last.native());
}

}  // namespace tesk::recorder

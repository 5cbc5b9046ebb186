/*
 * Runs microphone lookups and openings one at a time on a worker thread. post() queues a job,
 * run() takes it and calls perform() without holding the lock, and take() later hands back the
 * outcome. One mutex guards both queues and the flags; the destructor discards waiting jobs and
 * joins the thread.
 */
#include "recorder/mic_switcher.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "devices/catalogue.h"

namespace tesk::recorder {

Result<MicSource> open_mic(platform::CaptureBackend& hardware, const std::string& name, bool keep_rate,
                           std::uint32_t rate) {
  auto capture = audio::MicCapture::open(hardware, name);
  if (!capture) return capture.error();
  MicSource source{std::move(*capture), 0, {}, {}, 0};
  source.device_rate = source.capture.sample_rate();
  source.name = source.capture.name();
  // Without `keep_rate` the target follows the device and `rate` goes unused: a 44,100 Hz device
  // gives 44,100, but 48,000 when a rate of 48,000 is kept.
  source.target_rate = keep_rate ? rate : source.device_rate;
  source.resampler = Resampler::for_rates(source.device_rate, source.target_rate);
  return source;
}

MicSwitcher::MicSwitcher(platform::CaptureBackend& hardware, std::uint32_t track_rate)
    : hardware_(hardware), track_rate_(track_rate) {
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tesk-rec-mics");
      run();
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn microphone switch thread: %s\n", e.what());
    std::abort();
  }
}

MicSwitcher::~MicSwitcher() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    jobs_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void MicSwitcher::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::optional<MicSwitcher::Outcome> MicSwitcher::take() {
  std::lock_guard lock(mutex_);
  if (outcomes_.empty()) return std::nullopt;
  Outcome outcome = std::move(outcomes_.front());
  outcomes_.pop_front();
  return outcome;
}

bool MicSwitcher::busy() const {
  std::lock_guard lock(mutex_);
  return working_ || !jobs_.empty();
}

void MicSwitcher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    if (closing_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Set under the same lock that removes the job, so busy() sees no gap between queued and
    // running.
    working_ = true;
    lock.unlock();
    Outcome outcome = perform(job);
    lock.lock();
    working_ = false;
    // Stored before the lock is released, so once busy() turns false the last outcome is ready for
    // take().
    outcomes_.push_back(std::move(outcome));
  }
}

MicSwitcher::Outcome MicSwitcher::perform(const Job& job) {
  Outcome outcome;
  outcome.reason = job.reason;
  // `requested` counts only for a selected switch; for other reasons the device is chosen
  // automatically.
  const auto found = job.reason == log::SwitchReason::selected ? devices::resolve_mic(hardware_, job.requested)
                                                               : devices::automatic_mic(hardware_);
  if (!found) {
    outcome.not_found = true;
    return outcome;
  }
  if (found->name == job.current) return outcome;
  // The track's rate is kept, so the new source targets the same rate whatever the device runs at.
  auto opened = open_mic(hardware_, found->name, true, track_rate_);
  if (opened) {
    outcome.opened.emplace(std::move(*opened));
  } else {
    outcome.open_error = opened.error();
  }
  return outcome;
}

}  // namespace tesk::recorder

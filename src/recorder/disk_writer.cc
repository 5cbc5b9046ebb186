/*
 * Moves samples from two track buffers into their WAV files on a background thread, so posting a
 * request never waits for the disk. Requests are flags and one metadata slot under a mutex; the
 * thread takes them together, releases the lock and does one round of writing. The first write
 * error is kept for callers to read and ends the writing. finish() stops the thread after a last
 * round and hands the writers back.
 */
#include "recorder/disk_writer.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tesk::recorder {

std::unique_ptr<TrackBuffer> DiskWriter::make_track(std::uint32_t sample_rate, const DiskWriterOptions& options) {
  return std::make_unique<TrackBuffer>(sample_rate, TrackBuffer::capacity_for(sample_rate, options.buffered));
}

DiskWriter::DiskWriter(wav::WavWriter mic, std::unique_ptr<TrackBuffer> mic_track, wav::WavWriter system,
                       std::unique_ptr<TrackBuffer> system_track, std::filesystem::path folder,
                       DiskWriterOptions options)
    : mic_track_(std::move(mic_track)),
      system_track_(std::move(system_track)),
      mic_(std::move(mic)),
      system_(std::move(system)),
      folder_(std::move(folder)),
      options_(std::move(options)) {
  try {
    // Started in the constructor body, once the members run() uses are initialised.
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tesk-rec-writer");
      run();
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "spawn recording writer thread: %s\n", e.what());
    std::abort();
  }
}

DiskWriter::~DiskWriter() { (void)finish(); }

void DiskWriter::checkpoint(Meta meta) {
  {
    std::lock_guard lock(mutex_);
    // Both are set under one lock, so no round can take the checkpoint without a record to save.
    checkpoint_requested_ = true;
    meta_to_save_ = std::move(meta);
  }
  wake_.notify_one();
}

void DiskWriter::save_meta(Meta meta) {
  {
    std::lock_guard lock(mutex_);
    meta_to_save_ = std::move(meta);
  }
  wake_.notify_one();
}

std::optional<Error> DiskWriter::failure() const {
  // Acquire pairs with the release store in fail(); while there is no error, no lock is taken.
  if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return error_;
}

DiskWriter::Finished DiskWriter::finish() {
  if (!thread_.joinable()) return {};
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  wake_.notify_one();
  thread_.join();
  // After the join the writer thread no longer touches the writers. A moved-from optional still
  // holds a value, so both are reset.
  Finished finished{std::move(mic_), std::move(system_), {}};
  mic_.reset();
  system_.reset();
  if (auto error = failure()) finished.status = std::move(*error);
  return finished;
}

void DiskWriter::run() {
  std::unique_lock lock(mutex_);
  bool busy = false;
  for (;;) {
    wake_.wait_for(lock, busy ? options_.busy_poll : options_.poll,
                   [this] { return stop_requested_ || checkpoint_requested_ || meta_to_save_.has_value(); });
    // Requests are taken together with the stop, so everything asked before finish() is done.
    const bool stopping = stop_requested_;
    const bool checkpoint = std::exchange(checkpoint_requested_, false);
    std::optional<Meta> meta = std::exchange(meta_to_save_, std::nullopt);
    lock.unlock();
    // Measured before the round drains the buffers, which would hide the backlog. With a capacity
    // of 1000, 250 pending samples are not busy and 251 are.
    busy = filling();
    write_round(checkpoint, std::move(meta));
    lock.lock();
    // Tested after the round, so samples placed before the stop still get their turn.
    if (stopping) return;
  }
}

bool DiskWriter::filling() const {
  const auto over_a_quarter = [](const TrackBuffer& track) { return track.pending() > track.capacity() / 4; };
  return over_a_quarter(*mic_track_) || over_a_quarter(*system_track_);
}

void DiskWriter::write_round(bool checkpoint, std::optional<Meta> meta) {
  // Relaxed is enough: the flag is set on this same thread, in fail().
  if (failed_.load(std::memory_order_relaxed)) return;
  if (options_.before_write) options_.before_write();
  const auto into = [](wav::WavWriter& writer) {
    return [&writer](std::span<const std::int16_t> samples) { return writer.push_encoded(samples); };
  };
  // Samples go in before the checkpoint, so the rewritten headers cover them.
  if (Status s = mic_track_->drain(into(*mic_)); !s) return fail(s.error());
  if (Status s = system_track_->drain(into(*system_)); !s) return fail(s.error());
  if (checkpoint) {
    if (Status s = mic_->checkpoint(); !s) return fail(s.error());
    if (Status s = system_->checkpoint(); !s) return fail(s.error());
  }
  // Metadata saves during a recording ignore their errors; the saves at start and stop do not,
  // and happen on the recorder thread.
  if (meta) (void)meta->save(folder_);
}

void DiskWriter::fail(Error error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  failed_.store(true, std::memory_order_release);
}

}  // namespace tesk::recorder

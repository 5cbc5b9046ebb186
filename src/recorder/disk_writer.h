#pragma once
// The disk work of one recording on its own thread, "tesk-rec-writer": both WAV files, their
// periodic header rewrites and the saves of "meta.json". The recorder thread drains the
// captures every few milliseconds and must never wait for the disk (a busy disk can stall a write or an
// fsync for seconds, far longer than the capture queues hold), so it only places samples in
// the two track buffers and posts requests here; this thread writes them out when the disk
// lets it. What a crash leaves is unchanged: each file is a valid WAV whose header describes
// the samples of its last checkpoint.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "data_store/meta.h"
#include "recorder/track_buffer.h"
#include "wav/wav_writer.h"

namespace tesk::recorder {

struct DiskWriterOptions {
  // How much audio of each track waits for a stalled disk before any is lost.
  std::chrono::milliseconds buffered = std::chrono::seconds(60);
  // How often the thread looks for samples to write when nothing else wakes it. The samples only
  // move into the writers' 64 KiB buffers (about a third of a second of a 48 kHz track), so
  // looking more often would cost wake-ups and write nothing sooner. While a track buffer is
  // more than a quarter full (after a stall, or with a buffer not much longer than the poll) the
  // thread looks every `busy_poll`, so the buffer's room comes back before audio is left out.
  std::chrono::milliseconds poll = std::chrono::milliseconds(250);
  std::chrono::milliseconds busy_poll = std::chrono::milliseconds(20);
  // Called on the writer thread before each round of disk work; a test blocks in it to stand
  // for a stalled disk.
  std::function<void()> before_write;
};

class DiskWriter {
 public:
  // The track buffers for writers at these rates, holding options.buffered each. Made before the
  // recording begins: allocating them takes time on a busy machine.
  static std::unique_ptr<TrackBuffer> make_track(std::uint32_t sample_rate, const DiskWriterOptions& options);

  // Takes over both open writers and their track buffers, and starts the thread. Failing to start
  // it is fatal to the process, as for the recorder thread itself.
  DiskWriter(wav::WavWriter mic, std::unique_ptr<TrackBuffer> mic_track, wav::WavWriter system,
             std::unique_ptr<TrackBuffer> system_track, std::filesystem::path folder, DiskWriterOptions options = {});
  // Finishes (see finish) if that has not been done; the writers are then closed unfinalized.
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // ---- recorder thread ----

  TrackBuffer& mic_track() { return *mic_track_; }
  TrackBuffer& system_track() { return *system_track_; }

  // Rewrites both headers to describe at least every sample placed before this call, then
  // saves `meta`. A header write error ends the writing (failure()).
  void checkpoint(Meta meta);
  // Saves `meta` after any request made before; errors are ignored. While the disk is slow only
  // the newest pending record is written: each one holds everything the earlier ones did.
  void save_meta(Meta meta);
  // The first write error, once the thread has met one; it writes nothing after it.
  std::optional<Error> failure() const;

  // What finish() hands back: both writers, holding every sample placed, and the first error.
  struct Finished {
    std::optional<wav::WavWriter> mic;
    std::optional<wav::WavWriter> system;
    Status status;
  };
  // Writes out every sample placed and every pending request, ends the thread and returns the
  // writers (only once; later calls return none). Waits for the disk.
  Finished finish();

 private:
  void run();
  // One round: every placed sample into the files, then the checkpoint and the metadata save
  // if they were asked for.
  void write_round(bool checkpoint, std::optional<Meta> meta);
  // Whether either track buffer is more than a quarter full: then, after writing it out, the
  // thread looks again sooner.
  bool filling() const;
  void fail(Error error);

  std::unique_ptr<TrackBuffer> mic_track_;
  std::unique_ptr<TrackBuffer> system_track_;
  std::optional<wav::WavWriter> mic_;
  std::optional<wav::WavWriter> system_;
  const std::filesystem::path folder_;
  const DiskWriterOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool checkpoint_requested_ = false;  // guarded by mutex_
  std::optional<Meta> meta_to_save_;   // guarded by mutex_
  bool stop_requested_ = false;        // guarded by mutex_
  std::optional<Error> error_;         // guarded by mutex_
  std::atomic<bool> failed_{false};    // error_ is set; lets failure() skip the lock
  std::thread thread_;
};

}  // namespace tesk::recorder

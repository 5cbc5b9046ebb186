#include <sys/stat.h>
#include <unistd.h>

#include "base/write_atomic.h"
#include "data_store/meta.h"
#include "recorder/recorder.h"
#include "wav/wav_format.h"

namespace tesk::recorder {
namespace {

// True when `path` is a file holding more than a WAV header.
bool holds_samples(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > wav::kHeaderSize;
}

}  // namespace

void mark_failed(const std::filesystem::path& folder, const std::string& message) {
  if (holds_samples(folder / "mic.wav") || holds_samples(folder / "system.wav")) {
    Meta meta;
    if (auto loaded = Meta::load(folder)) {
      meta = std::move(*loaded);
    } else {
      meta.started_at = DateTime::now_local();
    }
    meta.status = RecordingStatus::failed;
    meta.warnings.push_back("failed: " + message);
    // On a full disk the atomic save cannot create its temporary file; the record is then
    // rewritten in place, so the recording is not left claiming to be still in progress.
    if (!meta.save(folder)) (void)overwrite_in_place(folder / "meta.json", meta.to_record());
    return;
  }
  // Nothing was recorded: remove the folder only if it is empty.
  (void)::rmdir(folder.c_str());
}

}  // namespace tesk::recorder

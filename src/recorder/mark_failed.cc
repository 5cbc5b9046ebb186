#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/write_atomic.h"
#include "data_store/meta.h"
#include "mix/live_mix.h"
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
    meta.warnings.push_back(std::string(kWarningFailedPrefix) + message);
    // On a full disk the atomic save cannot create its temporary file; the record is then
    // rewritten in place, so the recording is not left claiming to be still in progress.
    if (!meta.save(folder)) (void)overwrite_in_place(folder / "meta.json", meta.to_record());
    return;
  }
  // Nothing was recorded: the files made for it go (tracks holding at most their header, the
  // record and its temporary file, an unfinished combined file), then the folder; anything else
  // in it keeps the folder.
  const MetaTracks tracks;
  const std::filesystem::path record = folder / "meta.json";
  for (const std::filesystem::path& file :
       {folder / tracks.mic, folder / tracks.system, record, temporary_path_for(record), folder / mix::kMixedPart}) {
    (void)::unlink(file.c_str());
  }
  (void)::rmdir(folder.c_str());
}

std::string failure_message(const Error& error, const std::filesystem::path& folder) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->os_code() == ENOSPC || e->os_code() == EDQUOT) {
      return "The disk is full: nothing more could be written to " + folder.string() +
             ". Free some space, then start again.";
    }
  }
  return error.message();
}

}  // namespace tesk::recorder

#include "data_store/catalogue.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/utf8.h"
#include "data_store/paths.h"

namespace tesk {

namespace fs = std::filesystem;

namespace {

// Calls `visit(path)` for each entry of "recordings" that is a directory, following
// symbolic links. Unreadable listings and entries are skipped.
template <class F>
void for_each_recording_dir(F&& visit) {
  std::error_code ec;
  fs::directory_iterator it(recordings_dir(), ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    visit(it->path());
  }
}

// Size in bytes of the WAV header that precedes 16-bit mono samples.
constexpr uint64_t kWavHeaderBytes = 44;

}  // namespace

RecordingSummary RecordingSummary::from(Meta meta, std::string folder) {
  RecordingSummary s;
  s.folder = std::move(folder);
  s.status = meta.status;
  s.started_at = meta.started_at;
  s.duration_sec = meta.duration_sec;
  s.mixed_status = std::string(meta.mixed_status());
  s.tracks = std::move(meta.tracks);
  s.dropped = meta.dropped;
  s.warnings = std::move(meta.warnings);
  return s;
}

nlohmann::json RecordingSummary::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["folder"] = folder;
  j["status"] = to_string(status);
  j["started_at"] = started_at.to_rfc3339();
  j["duration_sec"] = duration_sec;
  j["tracks"] = tracks_json(tracks);
  j["dropped"] = dropped_json(dropped);
  j["warnings"] = warnings;
  j["mixed_status"] = mixed_status;
  return j;
}

std::vector<RecordingSummary> list_recordings(uint64_t limit) {
  std::vector<RecordingSummary> out;
  for_each_recording_dir([&](const fs::path& path) {
    // The "latest" link points at a folder that is listed under its own name.
    if (path.filename().native() == "latest") return;
    auto meta = Meta::load(path);
    if (!meta) return;
    out.push_back(RecordingSummary::from(std::move(*meta), utf8::to_valid_lossy(path.native())));
  });
  std::stable_sort(out.begin(), out.end(), [](const RecordingSummary& a, const RecordingSummary& b) {
    return a.started_at.instant() > b.started_at.instant();
  });
  if (out.size() > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

uint64_t mark_stale_recordings() {
  uint64_t repaired = 0;
  // "latest" is visited like a folder; its target is no longer "recording" by then.
  for_each_recording_dir([&](const fs::path& path) {
    auto meta = Meta::load(path);
    if (!meta || meta->status != RecordingStatus::recording) return;
    meta->status = RecordingStatus::interrupted;
    meta->warnings.emplace_back(kWarningInterrupted);
    // The unfinished combined file the recording was building: never a playable file.
    std::error_code ec;
    fs::remove(path / "mixed.m4a.part", ec);
    if (meta->duration_sec == 0) {
      struct stat st {};
      if (::stat((path / meta->tracks.mic).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kWavHeaderBytes &&
          meta->sample_rate != 0) {
        meta->duration_sec = ((static_cast<uint64_t>(st.st_size) - kWavHeaderBytes) / 2) / meta->sample_rate;
      }
    }
    if (meta->save(path).ok()) ++repaired;
  });
  return repaired;
}

}  // namespace tesk

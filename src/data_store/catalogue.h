#pragma once
// The catalogue of recordings: every folder under "recordings" with a valid "meta.json",
// newest first, and the start-up repair of recordings a crashed core left "recording".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/date_time.h"
#include "data_store/meta.h"

namespace tesk {

struct RecordingSummary {
  std::string folder;  // full path of the recording folder
  RecordingStatus status = RecordingStatus::recording;
  DateTime started_at = DateTime::epoch();
  uint64_t duration_sec = 0;
  MetaTracks tracks;
  DroppedAudio dropped;
  std::vector<std::string> warnings;
  std::string mixed_status;

  static RecordingSummary from(Meta meta, std::string folder);
  // The catalogue entry with sorted keys; "dropped" is always present.
  [[nodiscard]] nlohmann::json to_json() const;
};

// At most `limit` recordings, newest first by start instant (stable for equal instants).
// Never fails: an unreadable "recordings" gives an empty list, unreadable folders are skipped.
std::vector<RecordingSummary> list_recordings(uint64_t limit);

// Marks every recording still "recording" as "interrupted" with a warning, estimating a zero
// duration from the microphone track's size. Returns how many were repaired and saved.
uint64_t mark_stale_recordings();

}  // namespace tesk

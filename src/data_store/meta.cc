/*
 * Converts a recording's metadata to record text and back, and to the JSON of the stop summary.
 * Saving renders the record and writes it atomically; loading reads the text and parses it into a
 * complete Meta or nothing. The writer and the parser must agree on the keys and on which of them
 * may be absent, so change them together. The summary is a separate form that is not read back
 * here.
 */
#include "data_store/meta.h"

#include <algorithm>

#include "base/file_util.h"
#include "base/utf8.h"
#include "base/write_atomic.h"
#include "data_store/record_format.h"

namespace tesk {

using record::Json;

std::string_view to_string(RecordingStatus s) {
  switch (s) {
    case RecordingStatus::recording: return "recording";
    case RecordingStatus::done: return "done";
    case RecordingStatus::failed: return "failed";
    case RecordingStatus::interrupted: return "interrupted";
  }
  return "recording";
}

std::optional<RecordingStatus> recording_status_from(std::string_view s) {
  // Comparing through to_string keeps each spelling in one place. A new status must join this list
  // too, or records saved with it would not load.
  for (auto v :
       {RecordingStatus::recording, RecordingStatus::done, RecordingStatus::failed, RecordingStatus::interrupted}) {
    if (to_string(v) == s) return v;
  }
  return std::nullopt;
}

// Json keeps insertion order, so the order of these assignments is the key order in the file.
std::string Meta::to_record() const {
  Json j = Json::object();
  j["status"] = to_string(status);
  j["started_at"] = started_at.to_rfc3339();
  j["duration_sec"] = duration_sec;
  j["sample_rate"] = sample_rate;
  Json t = Json::object();
  t["mic"] = tracks.mic;
  t["system"] = tracks.system;
  if (tracks.mixed) t["mixed"] = *tracks.mixed;
  j["tracks"] = std::move(t);
  Json d = Json::object();
  d["mic"] = devices.mic;
  d["system"] = devices.system;
  Json sw = Json::array();
  for (const auto& s : devices.switches) {
    Json e = Json::object();
    e["at_sec"] = s.at_sec;
    e["device"] = s.device;
    sw.push_back(std::move(e));
  }
  d["switches"] = std::move(sw);
  j["devices"] = std::move(d);
  // Left out when both counts are 0; parse then keeps the zero defaults, so the value survives a
  // round trip.
  if (!dropped.empty()) {
    Json dr = Json::object();
    dr["mic_ms"] = dropped.mic_ms;
    dr["system_ms"] = dropped.system_ms;
    j["dropped"] = std::move(dr);
  }
  j["warnings"] = warnings;
  return record::render(j);
}

std::optional<Meta> Meta::parse(std::string text) {
  auto json = record::parse(std::move(text));
  if (!json) return std::nullopt;
  record::ObjectReader r(json->root());
  Meta m;
  // A missing or non-string status reads as empty text, which matches no status, so the record is
  // rejected here.
  auto status = recording_status_from(r.string("status"));
  if (!status) return std::nullopt;
  m.status = *status;
  m.started_at = r.date_time("started_at");
  m.duration_sec = r.u64("duration_sec");
  m.sample_rate = r.u32("sample_rate");
  if (const record::Value* t = r.object("tracks")) {
    record::ObjectReader tr(*t);
    m.tracks.mic = tr.string("mic");
    m.tracks.system = tr.string("system");
    m.tracks.mixed = tr.optional_string("mixed");
    // A nested reader has its own failure flag that r does not see, so it must be checked before
    // the reader goes out of scope.
    if (tr.failed()) return std::nullopt;
  }
  if (const record::Value* d = r.object("devices")) {
    record::ObjectReader dr(*d);
    m.devices.mic = dr.string("mic");
    m.devices.system = dr.string("system");
    if (const record::Value* sw = dr.array_or_empty("switches")) {
      for (const auto& e : sw->GetArray()) {
        record::ObjectReader er(e);
        DeviceSwitch s{er.u64("at_sec"), er.string("device")};
        if (er.failed()) return std::nullopt;
        m.devices.switches.push_back(std::move(s));
      }
    }
    if (dr.failed()) return std::nullopt;
  }
  // object() fails on an absent key, hence has() first; a "dropped" member that is null still
  // invalidates the record.
  if (r.has("dropped")) {
    if (const record::Value* d = r.object("dropped")) {
      record::ObjectReader dr(*d);
      m.dropped.mic_ms = dr.u64_or("mic_ms", 0);
      m.dropped.system_ms = dr.u64_or("system_ms", 0);
      if (dr.failed()) return std::nullopt;
    }
  }
  m.warnings = r.strings_or_empty("warnings");
  // Catches failures that r collected on the way, such as a missing "tracks" object, whose block
  // was skipped, or a bad date, which read as the epoch.
  if (r.failed()) return std::nullopt;
  return m;
}

std::optional<Meta> Meta::load(const std::filesystem::path& folder) {
  auto text = file::read_all(folder / "meta.json");
  if (!text) return std::nullopt;
  return parse(std::move(*text));
}

Status Meta::save(const std::filesystem::path& folder) const {
  return write_atomic(folder / "meta.json", to_record(), Durability::durable);
}

std::string_view Meta::mixed_status() const {
  if (tracks.mixed) return "saved";
  if (std::find(warnings.begin(), warnings.end(), kWarningMixedFileFailed) != warnings.end()) return "failed";
  return "not_created";
}

nlohmann::json tracks_json(const MetaTracks& t) {
  nlohmann::json j = nlohmann::json::object();
  j["mic"] = t.mic;
  j["system"] = t.system;
  if (t.mixed) j["mixed"] = *t.mixed;
  return j;
}

nlohmann::json dropped_json(const DroppedAudio& d) {
  return nlohmann::json{{"mic_ms", d.mic_ms}, {"system_ms", d.system_ms}};
}

nlohmann::json Meta::result(std::string_view folder) const {
  nlohmann::json j = nlohmann::json::object();
  // nlohmann::json throws by default when it dumps ill-formed UTF-8, and a path need not be valid
  // UTF-8.
  j["folder"] = utf8::to_valid_lossy(folder);
  j["status"] = to_string(status);
  j["duration_sec"] = duration_sec;
  j["tracks"] = tracks_json(tracks);
  j["mixed_status"] = mixed_status();
  j["dropped"] = dropped_json(dropped);
  j["warnings"] = warnings;
  return j;
}

}  // namespace tesk

/*
 * Converts the live state to and from its JSON record and moves that record to and from the state
 * file. Saving runs through to_record() and save_text(), loading through parse(). A record in
 * which a reader reports failure gives nothing, so callers do not see a half-filled state.
 */
#include "data_store/app_state.h"

#include "base/file_util.h"
#include "base/write_atomic.h"
#include "data_store/paths.h"
#include "data_store/record_format.h"

namespace tesk {

using record::Json;

AppState AppState::idle(std::string mic, std::string system) {
  AppState s;
  s.status = "idle";
  // No level has been measured yet, so level_ok starts true. The folder, start time and last error
  // stay unset, which keeps them out of the record.
  s.mic = StateMic{std::move(mic), true, 0.0F};
  s.system = StateSystem{std::move(system), 0.0F};
  s.updated_at = DateTime::now_local();
  return s;
}

std::string AppState::to_record() const {
  Json j = Json::object();
  j["status"] = status;
  // An unset optional leaves its key out instead of writing null; parse() reads these keys back
  // with the optional readers.
  if (folder) j["folder"] = *folder;
  if (started_at) j["started_at"] = started_at->to_rfc3339();
  j["elapsed_sec"] = elapsed_sec;
  Json m = Json::object();
  m["device"] = mic.device;
  m["level_ok"] = mic.level_ok;
  m["level"] = record::level(mic.level);
  j["mic"] = std::move(m);
  Json sys = Json::object();
  sys["device"] = system.device;
  sys["level"] = record::level(system.level);
  j["system"] = std::move(sys);
  if (last_error) j["last_error"] = *last_error;
  j["updated_at"] = updated_at.to_rfc3339();
  return record::render(j);
}

std::optional<AppState> AppState::parse(std::string text) {
  auto json = record::parse(std::move(text));
  if (!json) return std::nullopt;
  record::ObjectReader r(json->root());
  AppState s;
  s.status = r.string("status");
  s.folder = r.optional_string("folder");
  s.started_at = r.optional_date_time("started_at");
  s.elapsed_sec = r.u64("elapsed_sec");
  if (const record::Value* m = r.object("mic")) {
    record::ObjectReader mr(*m);
    s.mic.device = mr.string("device");
    s.mic.level_ok = mr.boolean("level_ok");
    s.mic.level = mr.level_or("level", 0.0F);
    // The nested reader is built from the inner object alone and has its own failure state, so it
    // must be asked here; the final check on r would not cover it.
    if (mr.failed()) return std::nullopt;
  }
  if (const record::Value* sys = r.object("system")) {
    record::ObjectReader sr(*sys);
    s.system.device = sr.string("device");
    s.system.level = sr.level_or("level", 0.0F);
    if (sr.failed()) return std::nullopt;
  }
  s.last_error = r.optional_string("last_error");
  s.updated_at = r.date_time("updated_at");
  if (r.failed()) return std::nullopt;
  return s;
}

std::optional<AppState> AppState::load() {
  auto text = file::read_all(state_file());
  if (!text) return std::nullopt;
  return parse(std::move(*text));
}

Status AppState::save() const { return save_text(to_record()); }

Status AppState::save_text(std::string_view record_text) {
  return write_atomic(state_file(), record_text, Durability::live_view);
}

}  // namespace tesk

/*
 * Converts the preferences to JSON text and back and keeps them in one file. Loading goes through
 * parse(), which gives a whole record or nothing, so a single bad field brings back the defaults
 * for all.
 */
#include "data_store/settings.h"

#include "base/file_util.h"
#include "base/write_atomic.h"
#include "data_store/paths.h"
#include "data_store/record_format.h"

namespace tesk {

using record::Json;

std::string Settings::to_record() const {
  Json j = Json::object();
  j["mic_override"] = mic_override ? Json(*mic_override) : Json(nullptr);
  j["mixed_file"] = mixed_file;
  return record::render(j);
}

std::optional<Settings> Settings::parse(std::string text) {
  auto json = record::parse(std::move(text));
  if (!json) return std::nullopt;
  record::ObjectReader r(json->root());
  Settings s;
  s.mic_override = r.optional_string("mic_override");
  s.mixed_file = r.boolean_or("mixed_file", true);
  // Checked once after both reads: a field of the wrong type is remembered by the reader, not
  // reported on the spot.
  if (r.failed()) return std::nullopt;
  return s;
}

Settings Settings::load() {
  auto text = file::read_all(settings_file());
  if (!text) return Settings{};
  return parse(std::move(*text)).value_or(Settings{});
}

Status Settings::save() const { return write_atomic(settings_file(), to_record(), Durability::durable); }

}  // namespace tesk

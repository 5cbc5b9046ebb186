#pragma once
// The text form shared by "settings.json", "state.json" and "meta.json": pretty-printed JSON
// with a declared key order, and the strict reading rules (duplicate keys and trailing text
// invalidate a record, unknown keys are ignored, integers must fit their width).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/date_time.h"

namespace tesk::record {

// Keeps members in insertion order, which is the declared key order of each record.
using Json = nlohmann::ordered_json;

// Renders a record: every member and element on its own line, two spaces per level, ": "
// between key and value, "[]" / "{}" when empty, no line break after the final brace.
// Floating-point members are 32-bit levels: written in the shortest form that reads back to
// the same float (with ".0" on whole numbers); a non-finite level is written as null.
std::string render(const Json& value);

// A 32-bit level stored exactly so render() can print its shortest form.
inline Json level(float v) { return Json(static_cast<double>(v)); }

// Parses record text. Nothing on malformed JSON (including ill-formed UTF-8), a duplicated
// key in any object, trailing text other than whitespace, or absurd nesting.
std::optional<Json> parse(std::string_view text);

// Reads the members of one object by the record rules. The first failure sticks: once
// failed() is true the record is invalid and the caller discards it.
class ObjectReader {
 public:
  // Fails at once when `value` is not an object.
  explicit ObjectReader(const Json& value);

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] bool has(std::string_view key) const;

  // Required members: absent, null or of the wrong type fail the record.
  std::string string(std::string_view key);
  uint64_t u64(std::string_view key);
  uint32_t u32(std::string_view key);
  bool boolean(std::string_view key);
  DateTime date_time(std::string_view key);
  // A nested object; nullptr (and failed) when absent or not an object.
  const Json* object(std::string_view key);

  // Optional members: absent or null give nothing; a wrong type fails the record.
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<DateTime> optional_date_time(std::string_view key);

  // Members with a default when absent; present with the wrong type (null included) fails.
  bool boolean_or(std::string_view key, bool fallback);
  uint64_t u64_or(std::string_view key, uint64_t fallback);
  float level_or(std::string_view key, float fallback);
  std::vector<std::string> strings_or_empty(std::string_view key);
  // An array member, empty when absent; nullptr (and failed) when not an array.
  const Json* array_or_empty(std::string_view key);

 private:
  const Json* find(std::string_view key) const;
  void fail() { failed_ = true; }

  const Json* obj_ = nullptr;
  bool failed_ = false;
};

// Reads an unsigned integer of the given maximum; nothing for any other JSON value.
std::optional<uint64_t> unsigned_value(const Json& v, uint64_t max);

}  // namespace tesk::record

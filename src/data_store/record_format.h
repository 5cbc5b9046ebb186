#pragma once
// The text form shared by "settings.json", "state.json" and "meta.json": pretty-printed JSON
// with a declared key order, and the strict reading rules (duplicate keys and trailing text
// invalidate a record, unknown keys are ignored, integers must fit their width).

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/date_time.h"

namespace tesk::record {

// Records are built for writing as JSON values that keep members in insertion order, which
// is the declared key order of each record.
using Json = nlohmann::ordered_json;

// Records are read with a faster parser: the catalogue reads every recording's metadata on
// each listing. A parsed record owns its memory; values point into it.
using Value = rapidjson::Value;

// A parsed record. It owns the text it was parsed from (strings point into it) and keeps
// small records entirely in the inline arena, so reading one costs little allocation.
class Document {
 public:
  explicit Document(std::string text) : text_(std::move(text)), pool_(arena_, sizeof arena_), doc_(&pool_) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  [[nodiscard]] const Value& root() const { return doc_; }
  rapidjson::Document& raw() { return doc_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
  alignas(std::max_align_t) char arena_[4096];
  rapidjson::MemoryPoolAllocator<> pool_;
  rapidjson::Document doc_;
};

// Renders a record: every member and element on its own line, two spaces per level, ": "
// between key and value, "[]" / "{}" when empty, no line break after the final brace.
// Floating-point members are 32-bit levels: written in the shortest form that reads back to
// the same float (with ".0" on whole numbers); a non-finite level is written as null.
std::string render(const Json& value);

// A 32-bit level stored exactly so render() can print its shortest form.
inline Json level(float v) { return Json(static_cast<double>(v)); }

// Parses record text. Nothing on malformed JSON (including ill-formed UTF-8 and a byte-order
// mark), a duplicated key in any object, or trailing text other than whitespace. Nesting
// depth costs heap, not stack.
std::unique_ptr<Document> parse(std::string text);

// Reads the members of one object by the record rules. The first failure sticks: once
// failed() is true the record is invalid and the caller discards it.
class ObjectReader {
 public:
  // Fails at once when `value` is not an object.
  explicit ObjectReader(const Value& value);

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] bool has(std::string_view key) const;

  // Required members: absent, null or of the wrong type fail the record.
  std::string string(std::string_view key);
  uint64_t u64(std::string_view key);
  uint32_t u32(std::string_view key);
  bool boolean(std::string_view key);
  DateTime date_time(std::string_view key);
  // A nested object; nullptr (and failed) when absent or not an object.
  const Value* object(std::string_view key);

  // Optional members: absent or null give nothing; a wrong type fails the record.
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<DateTime> optional_date_time(std::string_view key);

  // Members with a default when absent; present with the wrong type (null included) fails.
  bool boolean_or(std::string_view key, bool fallback);
  uint64_t u64_or(std::string_view key, uint64_t fallback);
  float level_or(std::string_view key, float fallback);
  std::vector<std::string> strings_or_empty(std::string_view key);
  // An array member, empty when absent; nullptr (and failed) when not an array.
  const Value* array_or_empty(std::string_view key);

 private:
  const Value* find(std::string_view key) const;
  std::optional<std::string> text_of(const Value& v);
  void fail() { failed_ = true; }

  const Value* obj_ = nullptr;
  bool failed_ = false;
};

// Reads an unsigned integer of the given maximum; nothing for any other JSON value.
std::optional<uint64_t> unsigned_value(const Value& v, uint64_t max);

}  // namespace tesk::record

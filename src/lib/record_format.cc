#include "lib/record_format.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tesk::record {
namespace {

// Records are at most a few levels deep; anything deeper is not one of ours.
constexpr int kMaxDepth = 32;

void append_indent(std::string& out, int spaces) { out.append(static_cast<size_t>(spaces), ' '); }

void append_string(std::string& out, const std::string& s) {
  out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_level(std::string& out, double d) {
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  out += text;
  // Whole numbers keep a ".0" so the value reads as a float, as in 0.0.
  if (text.find_first_of(".eE") == std::string_view::npos && text.find("inf") == std::string_view::npos) out += ".0";
}

void write(std::string& out, const Json& v, int indent) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (const auto& [key, member] : v.items()) {
        append_indent(out, indent + 2);
        append_string(out, key);
        out += ": ";
        write(out, member, indent + 2);
        out += (++i < v.size()) ? ",\n" : "\n";
      }
      append_indent(out, indent);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      size_t i = 0;
      for (const auto& element : v) {
        append_indent(out, indent + 2);
        write(out, element, indent + 2);
        out += (++i < v.size()) ? ",\n" : "\n";
      }
      append_indent(out, indent);
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::number_float:
      append_level(out, v.get<double>());
      return;
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

std::string render(const Json& value) {
  std::string out;
  out.reserve(512);
  write(out, value, 0);
  return out;
}

std::optional<Json> parse(std::string_view text) {
  // The JSON parser would skip a byte-order mark; a record has none, so it is not one of ours.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Keys seen so far in each open object, innermost last.
  std::vector<std::vector<std::string>> open_objects;
  bool invalid = false;
  auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (invalid) return false;
    if (depth > kMaxDepth) {
      invalid = true;
      return false;
    }
    switch (event) {
      case E::object_start:
        open_objects.emplace_back();
        break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key: {
        auto& keys = open_objects.back();
        const auto& key = parsed.get_ref<const std::string&>();
        for (const auto& k : keys) {
          if (k == key) {
            invalid = true;
            return false;
          }
        }
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json result = Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (invalid || result.is_discarded()) return std::nullopt;
  return result;
}

std::optional<uint64_t> unsigned_value(const Json& v, uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

ObjectReader::ObjectReader(const Json& value) {
  if (value.is_object()) {
    obj_ = &value;
  } else {
    fail();
  }
}

const Json* ObjectReader::find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

std::string ObjectReader::string(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || !v->is_string()) {
    fail();
    return {};
  }
  return v->get<std::string>();
}

uint64_t ObjectReader::u64(std::string_view key) {
  const Json* v = find(key);
  auto n = v ? unsigned_value(*v, std::numeric_limits<uint64_t>::max()) : std::nullopt;
  if (!n) fail();
  return n.value_or(0);
}

uint32_t ObjectReader::u32(std::string_view key) {
  const Json* v = find(key);
  auto n = v ? unsigned_value(*v, std::numeric_limits<uint32_t>::max()) : std::nullopt;
  if (!n) fail();
  return static_cast<uint32_t>(n.value_or(0));
}

bool ObjectReader::boolean(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || !v->is_boolean()) {
    fail();
    return false;
  }
  return v->get<bool>();
}

DateTime ObjectReader::date_time(std::string_view key) {
  auto t = optional_date_time(key);
  if (!t) {
    fail();
    return DateTime::at_offset(DateTime::Instant{}, 0);
  }
  return *t;
}

const Json* ObjectReader::object(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || !v->is_object()) {
    fail();
    return nullptr;
  }
  return v;
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail();
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<DateTime> ObjectReader::optional_date_time(std::string_view key) {
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::optional<DateTime> t;
  if (v->is_string()) t = DateTime::parse_rfc3339(v->get_ref<const std::string&>());
  if (!t) fail();
  return t;
}

bool ObjectReader::boolean_or(std::string_view key, bool fallback) {
  return has(key) ? boolean(key) : fallback;
}

uint64_t ObjectReader::u64_or(std::string_view key, uint64_t fallback) { return has(key) ? u64(key) : fallback; }

float ObjectReader::level_or(std::string_view key, float fallback) {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_number()) {
    fail();
    return fallback;
  }
  return static_cast<float>(v->get<double>());
}

const Json* ObjectReader::array_or_empty(std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = find(key);
  if (v == nullptr) return &kEmpty;
  if (!v->is_array()) {
    fail();
    return nullptr;
  }
  return v;
}

std::vector<std::string> ObjectReader::strings_or_empty(std::string_view key) {
  std::vector<std::string> out;
  const Json* arr = array_or_empty(key);
  if (arr == nullptr) return out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    if (!e.is_string()) {
      fail();
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tesk::record

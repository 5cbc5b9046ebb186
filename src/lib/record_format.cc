#include "lib/record_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>


#include "lib/utf8.h"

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
  const size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // Whole numbers keep a ".0" so the value reads as a float, as in 0.0.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Shortest exponent: 1e-7 rather than 1e-07, 1e+20 as 1e20.
  out += text.substr(0, e + 1);
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    out += '-';
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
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

namespace {

// False when some object in `v` names a member twice, or nesting goes past kMaxDepth. Parsing
// is iterative, but this check recurses: records are a few levels deep, so anything deeper is
// not one of ours.
bool keys_unique_and_shallow(const Value& v, int depth = 0) {
  if (v.IsObject()) {
    if (depth >= kMaxDepth) return false;
    const auto size = v.MemberCount();
    if (size <= 16) {
      for (auto a = v.MemberBegin(); a != v.MemberEnd(); ++a) {
        for (auto b = v.MemberBegin(); b != a; ++b) {
          if (a->name == b->name) return false;
        }
      }
    } else {
      // Large objects are not ours, but must not cost quadratic time either.
      std::vector<std::string_view> names;
      names.reserve(size);
      for (const auto& m : v.GetObject()) names.emplace_back(m.name.GetString(), m.name.GetStringLength());
      std::sort(names.begin(), names.end());
      if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;
    }
    for (const auto& m : v.GetObject()) {
      if (!keys_unique_and_shallow(m.value, depth + 1)) return false;
    }
  } else if (v.IsArray()) {
    if (depth >= kMaxDepth) return false;
    for (const auto& e : v.GetArray()) {
      if (!keys_unique_and_shallow(e, depth + 1)) return false;
    }
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number the parser reads at `begin`, as far as it goes: its end (past `begin` even when
// there is no number) and whether all its digits are zeros and it is written as a double (with a
// fraction, an exponent or both).
struct NumberScan {
  std::size_t end;
  bool zero_double;
};
NumberScan scan_number(std::string_view text, std::size_t begin) {
  std::size_t i = begin;
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size() || !is_digit(text[i])) return {std::max(i, begin + 1), false};
  bool zero = text[i] == '0';
  if (zero) {
    ++i;  // a leading 0 stands alone; a digit after it starts another (invalid) token
  } else {
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  bool is_double = false;
  if (i + 1 < text.size() && text[i] == '.' && is_digit(text[i + 1])) {
    for (++i; i < text.size() && is_digit(text[i]); ++i) zero = zero && text[i] == '0';
    is_double = true;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && is_digit(text[j])) {
      while (j < text.size() && is_digit(text[j])) ++j;
      i = j;
      is_double = true;
    }
  }
  return {i, zero && is_double};
}

// RapidJSON 1.1's exact number conversion turns a zero whose exponent, counting the fraction's
// digits, lies beyond +-22 (0e200, 0.000…0 with 23 zeros) into an arbitrary value: it
// normalizes a zero significand. Such numbers are rewritten in place as 0.0 (or -0.0) padded
// with spaces, which reads as the same double. Tokens inside strings are left alone; a text
// that is not JSON stays not JSON.
void rewrite_zero_doubles(std::string& text) {
  // Only a '0' followed by '.', 'e' or 'E' can start the tail of such a number.
  bool candidate = false;
  for (std::size_t i = text.find('0'); i != std::string::npos && !candidate; i = text.find('0', i + 1)) {
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    candidate = next == '.' || next == 'e' || next == 'E';
  }
  if (!candidate) return;

  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    const NumberScan number = scan_number(text, i);
    if (number.zero_double) {
      const std::string_view zero = c == '-' ? "-0.0" : "0.0";
      const auto first = text.begin() + static_cast<std::ptrdiff_t>(i);
      std::fill(first, text.begin() + static_cast<std::ptrdiff_t>(number.end), ' ');
      std::copy(zero.begin(), zero.end(), first);
    }
    i = number.end - 1;
  }
}

}  // namespace

std::unique_ptr<Document> parse(std::string text) {
  // The whole text must be UTF-8, also inside members that are ignored; checking it up front
  // is faster than the parser's own per-character validation.
  if (!utf8::is_valid(text)) return nullptr;
  // Parsing in place stops at the first NUL; a raw NUL is never valid JSON anyway.
  if (text.find('\0') != std::string::npos) return nullptr;
  rewrite_zero_doubles(text);
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseInsituFlag;
  auto doc = std::make_unique<Document>(std::move(text));
  doc->raw().ParseInsitu<kFlags>(doc->text().data());
  if (doc->raw().HasParseError()) return nullptr;
  if (!keys_unique_and_shallow(doc->root())) return nullptr;
  return doc;
}

std::optional<uint64_t> unsigned_value(const Value& v, uint64_t max) {
  // Integer literals only: 1.0 or 1e3 are floats, and so is anything past 64 bits.
  if (!v.IsUint64() || v.IsDouble()) return std::nullopt;
  const uint64_t n = v.GetUint64();
  if (n > max) return std::nullopt;
  return n;
}

ObjectReader::ObjectReader(const Value& value) {
  if (value.IsObject()) {
    obj_ = &value;
  } else {
    fail();
  }
}

const Value* ObjectReader::find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  for (const auto& m : obj_->GetObject()) {
    if (std::string_view(m.name.GetString(), m.name.GetStringLength()) == key) return &m.value;
  }
  return nullptr;
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> ObjectReader::text_of(const Value& v) {
  if (!v.IsString()) return std::nullopt;
  std::string s(v.GetString(), v.GetStringLength());
  // An escaped lone surrogate decodes to bytes that are not UTF-8.
  if (!utf8::is_valid(s)) return std::nullopt;
  return s;
}

std::string ObjectReader::string(std::string_view key) {
  const Value* v = find(key);
  auto s = v ? text_of(*v) : std::nullopt;
  if (!s) {
    fail();
    return {};
  }
  return std::move(*s);
}

uint64_t ObjectReader::u64(std::string_view key) {
  const Value* v = find(key);
  auto n = v ? unsigned_value(*v, std::numeric_limits<uint64_t>::max()) : std::nullopt;
  if (!n) fail();
  return n.value_or(0);
}

uint32_t ObjectReader::u32(std::string_view key) {
  const Value* v = find(key);
  auto n = v ? unsigned_value(*v, std::numeric_limits<uint32_t>::max()) : std::nullopt;
  if (!n) fail();
  return static_cast<uint32_t>(n.value_or(0));
}

bool ObjectReader::boolean(std::string_view key) {
  const Value* v = find(key);
  if (v == nullptr || !v->IsBool()) {
    fail();
    return false;
  }
  return v->GetBool();
}

DateTime ObjectReader::date_time(std::string_view key) {
  auto t = optional_date_time(key);
  if (!t) {
    fail();
    return DateTime::epoch();
  }
  return *t;
}

const Value* ObjectReader::object(std::string_view key) {
  const Value* v = find(key);
  if (v == nullptr || !v->IsObject()) {
    fail();
    return nullptr;
  }
  return v;
}

std::optional<std::string> ObjectReader::optional_string(std::string_view key) {
  const Value* v = find(key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  auto s = text_of(*v);
  if (!s) fail();
  return s;
}

std::optional<DateTime> ObjectReader::optional_date_time(std::string_view key) {
  const Value* v = find(key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  std::optional<DateTime> t;
  if (v->IsString()) t = DateTime::parse_rfc3339(std::string_view(v->GetString(), v->GetStringLength()));
  if (!t) fail();
  return t;
}

bool ObjectReader::boolean_or(std::string_view key, bool fallback) {
  return has(key) ? boolean(key) : fallback;
}

uint64_t ObjectReader::u64_or(std::string_view key, uint64_t fallback) { return has(key) ? u64(key) : fallback; }

float ObjectReader::level_or(std::string_view key, float fallback) {
  const Value* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->IsNumber()) {
    fail();
    return fallback;
  }
  // Beyond the float range the level is infinite (a plain cast would be undefined).
  const double d = v->GetDouble();
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

const Value* ObjectReader::array_or_empty(std::string_view key) {
  static const Value kEmpty(rapidjson::kArrayType);
  const Value* v = find(key);
  if (v == nullptr) return &kEmpty;
  if (!v->IsArray()) {
    fail();
    return nullptr;
  }
  return v;
}

std::vector<std::string> ObjectReader::strings_or_empty(std::string_view key) {
  std::vector<std::string> out;
  const Value* arr = array_or_empty(key);
  if (arr == nullptr) return out;
  out.reserve(arr->Size());
  for (const auto& e : arr->GetArray()) {
    auto s = text_of(e);
    if (!s) {
      fail();
      return {};
    }
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace tesk::record

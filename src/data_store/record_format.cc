#include "data_store/record_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/utf8.h"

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
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::number_float: append_level(out, v.get<double>()); return;
    default: out += v.dump(); return;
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

// Whether a number out of the range of doubles is too large rather than too small: the power of
// ten of its first non-zero digit, exponent included, is above 0.
bool beyond_largest_double(std::string_view number) {
  std::size_t i = number.starts_with('-') ? 1 : 0;
  const std::size_t int_begin = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  const std::string_view int_part = number.substr(int_begin, i - int_begin);
  long long power = 0;
  if (const auto first = int_part.find_first_not_of('0'); first != std::string_view::npos) {
    power = static_cast<long long>(int_part.size() - first) - 1;
  } else if (i < number.size() && number[i] == '.') {
    const std::string_view fraction = number.substr(i + 1, number.find_first_of("eE", i + 1) - (i + 1));
    power = -static_cast<long long>(fraction.find_first_not_of('0')) - 1;
  }
  const auto e = number.find_first_of("eE");
  if (e == std::string_view::npos) return power > 0;
  std::string_view exponent = number.substr(e + 1);
  const bool negative = exponent.starts_with('-');
  if (exponent.starts_with('-') || exponent.starts_with('+')) exponent.remove_prefix(1);
  long long magnitude = 0;
  const auto r = std::from_chars(exponent.data(), exponent.data() + exponent.size(), magnitude);
  // Past 2^62 the exponent alone decides; the digits count at most the length of the text.
  if (r.ec != std::errc() || magnitude > (1LL << 62)) magnitude = 1LL << 62;
  return power + (negative ? -magnitude : magnitude) > 0;
}

// Builds the document from the reader's events. Numbers arrive as their text and are converted
// here: RapidJSON 1.1's own exact conversion misreads some (a zero with a large exponent such as
// 0e200 comes out as an arbitrary value, digit strings beyond the double range index past its
// tables). Integers that fit 64 bits stay integers; every other number becomes the nearest
// double, infinite beyond the largest and zero below the smallest, as the reading rules let a
// level be any JSON number.
class RecordHandler {
 public:
  using Ch = char;
  explicit RecordHandler(rapidjson::Document& doc) : doc_(doc) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(int64_t i) { return doc_.Int64(i); }
  bool Uint64(uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
  bool EndObject(rapidjson::SizeType members) { return doc_.EndObject(members); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return doc_.EndArray(elements); }

  // `text` has passed the reader's number grammar.
  bool RawNumber(const Ch* text, rapidjson::SizeType length, bool /*copy*/) {
    const std::string_view number(text, length);
    const char* const end = number.data() + number.size();
    if (number.find_first_of(".eE") == std::string_view::npos) {
      if (number.starts_with('-')) {
        int64_t i = 0;
        if (const auto r = std::from_chars(number.data(), end, i); r.ec == std::errc() && r.ptr == end) {
          return doc_.Int64(i);
        }
      } else {
        uint64_t u = 0;
        if (const auto r = std::from_chars(number.data(), end, u); r.ec == std::errc() && r.ptr == end) {
          return doc_.Uint64(u);
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(number.data(), end, d);
    if (r.ec == std::errc::result_out_of_range) {
      d = beyond_largest_double(number) ? std::numeric_limits<double>::infinity() : 0.0;
      if (number.starts_with('-')) d = -d;
    } else if (r.ec != std::errc() || r.ptr != end) {
      return false;  // not expected after the reader's checks
    }
    return doc_.Double(d);
  }

 private:
  rapidjson::Document& doc_;
};

}  // namespace

std::unique_ptr<Document> parse(std::string text) {
  // The whole text must be UTF-8, also inside members that are ignored; checking it up front
  // is faster than the parser's own per-character validation.
  if (!utf8::is_valid(text)) return nullptr;
  // Parsing in place stops at the first NUL; a raw NUL is never valid JSON anyway.
  if (text.find('\0') != std::string::npos) return nullptr;
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseInsituFlag;
  auto doc = std::make_unique<Document>(std::move(text));
  bool parsed = false;
  auto generate = [&](rapidjson::Document& target) {
    RecordHandler handler(target);
    rapidjson::InsituStringStream stream(doc->text().data());
    rapidjson::Reader reader;
    parsed = !reader.Parse<kFlags>(stream, handler).IsError();
    return parsed;
  };
  doc->raw().Populate(generate);
  if (!parsed) return nullptr;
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

bool ObjectReader::boolean_or(std::string_view key, bool fallback) { return has(key) ? boolean(key) : fallback; }

uint64_t ObjectReader::u64_or(std::string_view key, uint64_t fallback) { return has(key) ? u64(key) : fallback; }

float ObjectReader::level_or(std::string_view key, float fallback) {
  const Value* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->IsNumber()) {
    fail();
    return fallback;
  }
  // The nearest float, found without a cast of an out-of-range value (undefined): infinite from
  // halfway between the largest float and 2^128 on, the largest float below that. The largest
  // float is written as 3.4028235e38, which lies above it and must read back as it.
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  constexpr float kLargest = std::numeric_limits<float>::max();
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  const double d = v->GetDouble();
  if (d >= kRoundsToInfinity) return kInfinity;
  if (d <= -kRoundsToInfinity) return -kInfinity;
  if (d > kLargest) return kLargest;
  if (d < -kLargest) return -kLargest;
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

/*
 * Reads JSON text by recursive descent over one shared position, pos_, and reports the first
 * problem with its line and column. read_value() looks at the next character and hands over to the
 * number, string, array or object reader, and the last two call back into it for nested values,
 * with a depth counter as the limit. Scalars come back with their value, while arrays and objects
 * are checked in full but come back as a bare kind. A caller that wants an object's members uses
 * read_members() with its own callback. The free functions format values for type-mismatch
 * messages.
 */
#include "protocol/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace tesk::protocol {
namespace {

// The descriptions of syntax problems.
namespace text {
// error_at() adds the position to these texts. The end-of-input texts differ by what was still
// open: "[1" ends in a list, while "[1," ends where a value was due.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace text

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Encodes one code point in 1 to 4 bytes: U+00E9 becomes C3 A9. Surrogates are not rejected here,
// so read_escape() has to sort them out before it calls this.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Returns -1 for a character that is no hex digit; read_hex4() depends on that sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a syntactically valid number that a double cannot hold: true when it is too large, false
// when it is too close to zero (and then reads as zero).
bool too_large_for_double(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  // Power of ten of the first non-zero digit.
  long long power = 0;
  bool nonzero = false;
  const std::size_t int_begin = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  for (std::size_t k = int_begin; k < i; ++k) {
    if (number[k] != '0') {
      // The digits left of the point give a power of zero or more: in "123" the 1 stands for 10^2.
      power = static_cast<long long>(i - k - 1);
      nonzero = true;
      break;
    }
  }
  if (i < number.size() && number[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (i < number.size() && is_digit(number[i])) ++i;
    for (std::size_t k = frac_begin; !nonzero && k < i; ++k) {
      if (number[k] != '0') {
        // Behind the point the power is negative: in "0.001" the 1 is the third digit, so the
        // power is -3.
        power = -static_cast<long long>(k - frac_begin + 1);
        nonzero = true;
      }
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    constexpr long long kCap = 1'000'000'000'000;  // far beyond any double, far below overflow
    for (; i < number.size() && is_digit(number[i]); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), kCap);
    if (negative) exponent = -exponent;
  }
  // The sign of the sum is enough because the caller has already found the number out of range, so
  // the sum is far from zero. "1e400" gives 0 + 400, too large; "0.001e-400" gives -3 - 400, too
  // small.
  return nonzero && power + exponent > 0;
}

// A string as a quoted literal, with quotes, backslashes and control characters
// escaped, everything else as is.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Plain char may be signed, so the range test below uses the unsigned byte. Bytes from 0x80 up
    // then count as ordinary, and UTF-8 sequences pass through whole.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", b);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  char buf[64];
  // Without a format argument to_chars writes the shortest text that reads back as the same
  // double, which fits well within 64 bytes.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, r.ptr);
  // A float always shows as one, even when it has no fractional digits.
  if (out.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string describe_unexpected(const JsonValue& value) {
  using Kind = JsonValue::Kind;
  switch (value.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case Kind::signed_integer: return "integer `" + std::to_string(value.signed_integer) + "`";
    case Kind::floating: return "floating point `" + float_text(value.floating) + "`";
    case Kind::string: return "string " + debug_quoted(value.string);
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

// An unsigned 5 where a string was wanted reads: invalid type: integer `5`, expected a string, if
// the caller passes "a string".
std::string invalid_type(const JsonValue& value, std::string_view expected) {
  std::string out = "invalid type: " + describe_unexpected(value) + ", expected ";
  out += expected;
  return out;
}

// For a problem with the next character, which has not been consumed: the offset is moved past it
// so that the column names that character. At the end of the text it stays at the end.
Error JsonReader::peek_error(std::string_view description) const {
  return error_at(std::min(pos_ + 1, text_.size()), description);
}

Error JsonReader::error_at(std::size_t offset, std::string_view description) const {
  const std::string_view before = text_.substr(0, std::min(offset, text_.size()));
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  const std::size_t column = before.size() - line_start;
  std::string message(description);
  message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return Error(std::move(message));
}

// Skips JSON whitespace for good but leaves the returned character unconsumed, so callers can
// still use peek_error() on it. Nothing is returned at the end of the text.
std::optional<char> JsonReader::peek_past_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

// The count is lowered before the test, so a starting count of N admits N - 1 nested containers.
// Callers run this before they consume the bracket, which lets the error point at it.
Status JsonReader::enter_container() {
  if (--remaining_depth_ == 0) return peek_error(text::kRecursionLimit);
  return {};
}

// Stops right behind the value and does not look at what follows; text left over is for the caller
// to judge.
Result<JsonValue> JsonReader::read_value() {
  const auto next = peek_past_space();
  if (!next) return peek_error(text::kEofValue);
  JsonValue value;
  using Kind = JsonValue::Kind;
  switch (*next) {
    case 'n':
      advance();
      if (auto s = read_ident("ull"); !s) return s.error();
      return value;
    case 't':
    case 'f': {
      advance();
      const bool truth = *next == 't';
      if (auto s = read_ident(truth ? "rue" : "alse"); !s) return s.error();
      value.kind = Kind::boolean;
      value.boolean = truth;
      return value;
    }
    case '-': {
      // Taken before the sign is consumed, so the slice that read_number() converts includes the
      // '-'.
      const std::size_t start = pos_;
      advance();
      return read_number(false, start);
    }
    case '"': {
      advance();
      auto s = read_string_body();
      if (!s) return s.error();
      value.kind = Kind::string;
      value.string = std::move(*s);
      return value;
    }
    case '[': {
      if (auto s = enter_container(); !s) return s.error();
      advance();
      auto s = read_array_rest();
      // Runs before the result is tested, so the depth is given back whether or not the contents
      // were valid.
      leave_container();
      if (!s) return s.error();
      value.kind = Kind::array;
      return value;
    }
    case '{': {
      if (auto s = enter_container(); !s) return s.error();
      advance();
      // Member values are parsed for their syntax and then dropped, as are the keys.
      auto s = read_members([this](const std::string&) -> Status {
        auto member = read_value();
        if (!member) return member.error();
        return {};
      });
      leave_container();
      if (!s) return s.error();
      value.kind = Kind::object;
      return value;
    }
    default:
      if (is_digit(*next)) return read_number(true, pos_);
      return peek_error(text::kExpectedValue);
  }
}

// Reads what is left of null, true or false after its first letter. The mismatching character is
// consumed too, so error() is used here and not peek_error().
Status JsonReader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return error(text::kEofValue);
    if (text_[pos_++] != expected) return error(text::kExpectedIdent);
  }
  return {};
}

// Expects pos_ at the first digit, behind any sign, with `start` at the beginning of the whole
// number. Digits are gathered as an integer first; a fraction, an exponent or a value beyond 64
// bits sends the whole slice to from_chars instead.
Result<JsonValue> JsonReader::read_number(bool positive, std::size_t start) {
  if (pos_ == text_.size()) return error(text::kEofValue);
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool exceeds_u64 = false;
  if (first == '0') {
    // No leading zeros.
    if (pos_ < text_.size() && is_digit(text_[pos_])) return peek_error(text::kInvalidNumber);
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 read so far, a 5 still
      // fits and gives 2^64 - 1, but a 6 does not. After that the remaining digits are consumed
      // without being added.
      if (exceeds_u64 || significand > (kMax - digit) / 10) {
        exceeds_u64 = true;
      } else {
        significand = significand * 10 + digit;
      }
    }
  } else {
    return error(text::kInvalidNumber);
  }

  bool is_float = exceeds_u64;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    advance();
    if (auto s = read_fraction(); !s) return s.error();
    is_float = true;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    advance();
    if (auto s = read_exponent(); !s) return s.error();
    is_float = true;
  }

  JsonValue value;
  if (!is_float) {
    constexpr auto kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
    if (positive) {
      value.kind = JsonValue::Kind::unsigned_integer;
      value.unsigned_integer = significand;
      return value;
    }
    if (significand != 0 && significand <= kMinMagnitude) {
      value.kind = JsonValue::Kind::signed_integer;
      // The magnitude 2^63 has no positive int64 counterpart, so it cannot be made by negation and
      // gets its own case.
      value.signed_integer = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(significand);
      return value;
    }
    // -0 and integers below INT64_MIN read as floating point, like every other number.
  }

  const std::string_view number = text_.substr(start, pos_ - start);
  value.kind = JsonValue::Kind::floating;
  const auto r = std::from_chars(number.data(), number.data() + number.size(), value.floating);
  if (r.ec == std::errc::result_out_of_range) {
    if (too_large_for_double(number)) return error(text::kNumberOutOfRange);
    // from_chars leaves its output untouched when out of range, so the zero has to be stored here,
    // with the sign kept.
    value.floating = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
    return error(text::kInvalidNumber);  // not expected after the checks above
  }
  return value;
}

// Called behind the '.', and wants at least one digit: "1." and "1.x" both fail, with different
// texts.
Status JsonReader::read_fraction() {
  if (pos_ < text_.size() && is_digit(text_[pos_])) {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return {};
  }
  return pos_ < text_.size() ? peek_error(text::kInvalidNumber) : peek_error(text::kEofValue);
}

// Called behind the 'e'. One sign is optional, but a digit must follow, so "1e+" fails as an
// unexpected end.
Status JsonReader::read_exponent() {
  if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
  if (pos_ == text_.size()) return error(text::kEofValue);
  if (!is_digit(text_[pos_++])) return error(text::kInvalidNumber);
  while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  return {};
}

// Called behind the opening quote. Plain stretches are copied in one piece, from `run` up to the
// next quote, backslash or control character, and escapes are decoded in between.
Result<std::string> JsonReader::read_string_body() {
  std::string out;
  std::size_t run = pos_;
  for (;;) {
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (pos_ == text_.size()) return error(text::kEofString);
    out.append(text_.substr(run, pos_ - run));
    const char c = text_[pos_++];
    if (c == '"') {
      // Checked once over the finished string. Escapes add well-formed sequences only, so a
      // failure here comes from raw bytes in the input.
      if (!utf8::is_valid(out)) return error(text::kInvalidUnicode);
      return out;
    }
    if (c != '\\') return error(text::kControlCharacter);
    if (auto s = read_escape(out); !s) return s.error();
    // The next stretch starts behind the escape; otherwise its source text would be copied as
    // well.
    run = pos_;
  }
}

Status JsonReader::read_escape(std::string& out) {
  if (pos_ == text_.size()) return error(text::kEofString);
  switch (text_[pos_++]) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return error(text::kInvalidEscape);
  }
  auto high = read_hex4();
  if (!high) return high.error();
  // A trailing surrogate cannot come first, and it shares the text used for a lone leading one.
  if (*high >= 0xDC00 && *high <= 0xDFFF) return error(text::kLoneSurrogate);
  if (*high < 0xD800 || *high > 0xDBFF) {
    append_utf8(out, *high);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return error(text::kEofString);
    if (text_[pos_++] != expected) return error(text::kUnexpectedEndOfHexEscape);
  }
  auto low = read_hex4();
  if (!low) return low.error();
  if (*low < 0xDC00 || *low > 0xDFFF) return error(text::kLoneSurrogate);
  // Each half supplies 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(*high) - 0xD800) << 10) + (*low - 0xDC00u));
  return {};
}

Result<std::uint16_t> JsonReader::read_hex4() {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error(text::kEofString);
  }
  std::uint16_t n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(text_[pos_ + static_cast<std::size_t>(i)]);
    ok = ok && d >= 0;
    // The mask turns the -1 of a bad digit into 15; that value is dropped below because ok is
    // false.
    n = static_cast<std::uint16_t>((n << 4) | (d & 0xF));
  }
  // All four characters are consumed before a bad one is reported, so the error position is behind
  // the group, whichever digit was wrong.
  pos_ += 4;
  if (!ok) return error(text::kInvalidEscape);
  return n;
}

// Called behind the '['. A comma is demanded only from the second round on, so "[,1]" reaches
// read_value() and fails with "expected value".
Status JsonReader::read_array_rest() {
  for (bool first = true;; first = false) {
    auto next = peek_past_space();
    if (!next) return peek_error(text::kEofList);
    if (*next == ']') {
      advance();
      return {};
    }
    if (!first) {
      if (*next != ',') return peek_error(text::kExpectedListCommaOrEnd);
      advance();
      next = peek_past_space();
      if (!next) return peek_error(text::kEofValue);
      // Looks past the comma so that "[1,]" is named as a trailing comma and not as a missing
      // value.
      if (*next == ']') return peek_error(text::kTrailingComma);
    }
    if (auto element = read_value(); !element) return element.error();
  }
}

// Called behind the '{'. Keys go to on_member in text order, and a repeated key is passed on
// again, so the callback decides what a duplicate means.
Status JsonReader::read_members(const std::function<Status(std::string key)>& on_member) {
  for (bool first = true;; first = false) {
    auto next = peek_past_space();
    if (!next) return peek_error(text::kEofObject);
    if (*next == '}') {
      advance();
      return {};
    }
    if (!first) {
      if (*next != ',') return peek_error(text::kExpectedObjectCommaOrEnd);
      advance();
      next = peek_past_space();
      if (!next) return peek_error(text::kEofValue);
      if (*next == '}') return peek_error(text::kTrailingComma);
    }
    if (*next != '"') return peek_error(text::kKeyMustBeString);
    advance();
    auto key = read_string_body();
    if (!key) return key.error();
    next = peek_past_space();
    if (!next) return peek_error(text::kEofObject);
    if (*next != ':') return peek_error(text::kExpectedColon);
    advance();
    // pos_ is just behind the colon, and the callback has to consume exactly one value, or the
    // next round finds no comma or '}'. Its error ends the reading and is returned unchanged.
    if (auto s = on_member(std::move(*key)); !s) return s;
  }
}

}  // namespace tesk::protocol

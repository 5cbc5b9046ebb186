/*
 * Turns instants into local date-times and text, and reads RFC 3339 text back. The time zone is
 * consulted in one place, where an instant gets its local offset; both writers then work from the
 * stored instant and offset alone, through a shared split into date, second of day and
 * nanoseconds. The parser walks the text once, converts it to UTC and returns through the same
 * local-offset step, so the offset written in the text is not kept.
 */
#include "base/date_time.h"

#include <ctime>

namespace tesk {
namespace {

using namespace std::chrono;

// Seconds east of UTC in force at this instant. If the C library cannot convert the time, the
// result is 0 and the instant is shown as UTC.
int32_t local_offset_at(sys_seconds s) {
  std::time_t t = s.time_since_epoch().count();
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Broken-down wall-clock fields of an instant at an offset.
struct Fields {
  year_month_day date;
  int64_t second_of_day;
  int64_t nanos;
};

// Adds the offset, then splits the shifted value as if it were UTC. Flooring keeps the parts
// non-negative before 1970: one nanosecond before the epoch at offset 0 gives 1969-12-31, second
// 86399 and 999999999 nanoseconds.
Fields fields_of(DateTime::Instant instant, int32_t offset_sec) {
  const auto local = instant + seconds(offset_sec);
  const auto day = floor<days>(local);
  const auto in_day = local - day;
  const auto secs = floor<seconds>(in_day);
  return Fields{year_month_day(day), secs.count(), (in_day - secs).count()};
}

// A failed digits() may already have moved the position, so the caller must give up; a failed
// take() or take_any() leaves it alone, so another form can be tried.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Reads exactly n decimal digits.
  bool digits(int n, int& out) {
    if (pos_ + static_cast<size_t>(n) > s_.size()) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_++];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  }
  bool take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool take_any(std::string_view set, char& got) {
    if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
      got = s_[pos_++];
      return true;
    }
    return false;
  }
  bool peek_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // Has no bounds check: call it only after peek_digit() has returned true.
  char next() { return s_[pos_++]; }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

DateTime DateTime::now_local() { return local(time_point_cast<nanoseconds>(system_clock::now())); }

DateTime DateTime::local(Instant instant) { return DateTime(instant, local_offset_at(floor<seconds>(instant))); }

std::optional<DateTime> DateTime::parse_rfc3339(std::string_view text) {
  Cursor c(text);
  int y, mo, d, h, mi, s;
  char sep;
  if (!c.digits(4, y) || !c.take('-') || !c.digits(2, mo) || !c.take('-') || !c.digits(2, d)) return std::nullopt;
  if (!c.take_any("Tt ", sep)) return std::nullopt;
  if (!c.digits(2, h) || !c.take(':') || !c.digits(2, mi) || !c.take(':') || !c.digits(2, s)) return std::nullopt;
  int64_t nanos = 0;
  if (c.take('.')) {
    if (!c.peek_digit()) return std::nullopt;
    // Digits past the ninth are beyond the precision kept and are ignored.
    int64_t scale = 100000000;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After the ninth digit scale
    // reaches 0 and the rest add nothing.
    while (c.peek_digit()) {
      int digit = c.next() - '0';
      nanos += digit * scale;
      scale /= 10;
    }
  }
  int32_t offset = 0;
  char sign;
  if (c.take_any("Zz", sign)) {
    offset = 0;
  } else if (c.take_any("+-", sign)) {
    int oh, om;
    if (!c.digits(2, oh) || !c.take(':') || !c.digits(2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;

  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A leap second (:60) is read as the first instant of the next minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Instants are kept in 64-bit nanoseconds (years 1678 to 2261); a date-time outside that
  // range cannot be represented and is refused rather than wrapped into another date.
  const sys_seconds utc_seconds = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  // A second is held back at either end so that the cast to nanoseconds and the added fraction, at
  // most 999999999, cannot overflow.
  constexpr auto kMin = floor<seconds>(Instant::min()) + seconds(1);
  constexpr auto kMax = floor<seconds>(Instant::max()) - seconds(1);
  if (utc_seconds.time_since_epoch() < kMin.time_since_epoch() ||
      utc_seconds.time_since_epoch() > kMax.time_since_epoch()) {
    return std::nullopt;
  }
  return local(time_point_cast<nanoseconds>(utc_seconds) + nanoseconds(nanos));
}

std::string DateTime::to_rfc3339() const {
  const Fields f = fields_of(instant_, offset_sec_);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(f.date.year()),
                        static_cast<unsigned>(f.date.month()), static_cast<unsigned>(f.date.day()),
                        static_cast<int>(f.second_of_day / 3600), static_cast<int>(f.second_of_day / 60 % 60),
                        static_cast<int>(f.second_of_day % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 becomes ".500", 345678000
  // becomes ".345678" and 1 becomes ".000000001".
  if (f.nanos != 0) {
    if (f.nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(f.nanos / 1000000));
    } else if (f.nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(f.nanos / 1000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(f.nanos));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (offset_sec_ == 0) {
    out += 'Z';
  } else {
    // The sign is written separately because dividing a negative offset would give negative parts:
    // -19800 becomes 19800, then 5 and 30, hence "-05:30".
    const int32_t a = offset_sec_ < 0 ? -offset_sec_ : offset_sec_;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_sec_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string DateTime::format(const char* strftime_pattern) const {
  const Fields f = fields_of(instant_, offset_sec_);
  std::tm tm{};
  tm.tm_year = static_cast<int>(f.date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(f.date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(f.date.day()));
  tm.tm_hour = static_cast<int>(f.second_of_day / 3600);
  tm.tm_min = static_cast<int>(f.second_of_day / 60 % 60);
  tm.tm_sec = static_cast<int>(f.second_of_day % 60);
  // strftime takes the weekday from this field and does not work it out from the date; 0 is
  // Sunday.
  tm.tm_wday = static_cast<int>(weekday(sys_days(f.date)).c_encoding());
  tm.tm_gmtoff = offset_sec_;
  char buf[256];
  // Returns 0 when the text does not fit in buf, which makes the result an empty string.
  size_t n = std::strftime(buf, sizeof buf, strftime_pattern, &tm);
  return std::string(buf, n);
}

}  // namespace tesk

/*
 * Turns scenario JSON into a Scenario, or into one error that names the offending key.
 * load_scenario reads the file and hands its text to parse_scenario, which walks the root object,
 * the devices and the tap, with a FieldReader for each nested object. All readers of one parse
 * share a single error slot: the first failure fills it, later reads become no-ops, and the
 * half-filled Scenario is dropped at the end. Keys that no reader asks for are ignored.
 */
#include "platform/sim/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

namespace tesk::platform::sim {
namespace {

using nlohmann::json;

// Reads the fields of one JSON object into typed targets. A missing key leaves its target at its
// default; a present key of the wrong type or range records an error naming the key. Only the
// first error is kept; once one is recorded every further read does nothing.
class FieldReader {
 public:
  // `object` and `error` are held by reference and must outlive the reader. `where` is the path
  // prefix with its trailing dot: "devices[0]." and the key "name" give "devices[0].name: ..." in
  // a message.
  FieldReader(const json& object, std::string where, std::optional<Error>& error)
      : object_(object), where_(std::move(where)), error_(error) {}

  void fail(std::string_view key, const std::string& what) {
    if (!error_) error_ = Error(where_ + std::string(key) + ": " + what);
  }

  // The value of `key`, or null when it is absent or an error is already recorded.
  const json* find(std::string_view key) {
    if (error_) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  // Checks presence only: a key set to null passes here and is then rejected by the typed read
  // that follows. Reads alone accept a missing key, so a mandatory one needs both calls.
  void require(std::string_view key) {
    if (!error_ && !object_.contains(key)) fail(key, "missing");
  }

  void text(std::string_view key, std::string& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return wrong_type(key, *v, "a string");
    out = v->get<std::string>();
  }

  // A string, or null for "none".
  void optional_text(std::string_view key, std::optional<std::string>& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.reset();
      return;
    }
    if (!v->is_string()) return wrong_type(key, *v, "a string or null");
    out = v->get<std::string>();
  }

  void flag(std::string_view key, bool& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return wrong_type(key, *v, "true or false");
    out = v->get<bool>();
  }

  // The final cast to T is unchecked, so the caller's bounds must lie within T; input_channels,
  // for example, is 16 bits wide and is read with a maximum of 256. A number with a fraction, such
  // as 1.5, is a type error and is not rounded.
  template <class T>
  void integer(std::string_view key, T& out, std::int64_t min, std::int64_t max) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return wrong_type(key, *v, "an integer");
    bool in_range = false;
    std::int64_t value = 0;
    // Unsigned values are compared as uint64_t, because one above the int64_t maximum would turn
    // negative when converted first: 2^64 − 1 would become -1 and pass wherever the minimum is
    // negative.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      // A negative min cast to unsigned would be huge and reject every value, hence the min <= 0
      // shortcut. max must not be negative.
      in_range = (min <= 0 || u >= static_cast<std::uint64_t>(min)) && u <= static_cast<std::uint64_t>(max);
      value = static_cast<std::int64_t>(u);
    } else {
      value = v->get<std::int64_t>();
      in_range = value >= min && value <= max;
    }
    if (!in_range) {
      return fail(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    }
    out = static_cast<T>(value);
  }

  void number(std::string_view key, double& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_number()) return wrong_type(key, *v, "a number");
    out = v->get<double>();
  }

  // A non-negative duration in milliseconds (null: none), kept in nanoseconds.
  void millis(std::string_view key, std::optional<std::uint64_t>& nanos) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (v->is_null()) {
      nanos.reset();
      return;
    }
    if (!v->is_number()) return wrong_type(key, *v, "a number of milliseconds");
    const double ms = v->get<double>();
    constexpr double kMaxMs = 1e10;  // about four months, far beyond any test
    if (!(ms >= 0 && ms <= kMaxMs)) return fail(key, "must be between 0 and 1e10 milliseconds");
    // The range check has to come first: 1e10 ms is 1e16 ns, which fits the integer llround
    // returns, while an unbounded value might not. Fractions count: 12.5 ms becomes 12500000 ns.
    nanos = static_cast<std::uint64_t>(std::llround(ms * 1e6));
  }

  // An OSStatus, written either signed or as the unsigned value of a FourCC.
  void status(std::string_view key, OSStatus& out) {
    std::int64_t value = 0;
    // The range spans int32_t and uint32_t together, so either spelling of a status is accepted.
    integer(key, value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max());
    // find is null both when the key is absent and when integer just failed, so `out` keeps its
    // default in either case. Going through uint32_t keeps the low 32 bits: -1 and 4294967295 both
    // end as -1.
    if (find(key) != nullptr) out = static_cast<OSStatus>(static_cast<std::uint32_t>(value));
  }

  void fourcc(std::string_view key, std::uint32_t& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return wrong_type(key, *v, "a four-character code");
    if (!pack_fourcc(v->get<std::string>(), out)) fail(key, "must be exactly four characters");
  }

  // A four-character code as text, or its integer value.
  void fourcc_or_integer(std::string_view key, std::optional<std::uint32_t>& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    std::uint32_t value = 0;
    if (v->is_string()) {
      fourcc(key, value);
    } else {
      integer(key, value, 0, std::numeric_limits<std::uint32_t>::max());
    }
    // The helpers report failure only through error_, so it decides whether `value` was really
    // read.
    if (!error_) out = value;
  }

  void optional_u32(std::string_view key, std::optional<std::uint32_t>& out) {
    // Tested before reading so that an absent key stays nullopt and does not become 0.
    if (find(key) == nullptr) return;
    std::uint32_t value = 0;
    integer(key, value, 0, std::numeric_limits<std::uint32_t>::max());
    if (!error_) out = value;
  }

  void sample_format(std::string_view key, SampleFormat& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return wrong_type(key, *v, "a sample format name");
    const auto format = parse_sample_format(v->get<std::string>());
    if (!format) return fail(key, "unknown sample format \"" + v->get<std::string>() + "\"");
    out = *format;
  }

  // The object at `key`, or null when absent (a non-object records an error).
  const json* object(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      wrong_type(key, *v, "an object");
      return nullptr;
    }
    return v;
  }

  [[nodiscard]] std::string path_of(std::string_view key) const { return where_ + std::string(key); }

 private:
  // Packs the first character into the highest byte: "usb " gives 0x75736220. The length is
  // counted in bytes, so a non-ASCII character in UTF-8 counts more than once. Without the cast to
  // unsigned char, a byte of 0x80 or more could sign-extend and overwrite the characters already
  // packed.
  static bool pack_fourcc(const std::string& text, std::uint32_t& out) {
    if (text.size() != 4) return false;
    out = 0;
    for (const char c : text) out = (out << 8) | static_cast<unsigned char>(c);
    return true;
  }

  void wrong_type(std::string_view key, const json& value, const char* expected) {
    fail(key, std::string("must be ") + expected + ", not " + value.type_name());
  }

  const json& object_;
  std::string where_;
  // A reference to the slot shared by the whole parse, which is how a failure in a nested object
  // also stops its parent's reader.
  std::optional<Error>& error_;
};

// Without a "signal" object `out` keeps its default sine. Once the object is there, "type" is
// mandatory, and only the keys belonging to that type are looked up, so "freq_hz" beside "zeros"
// has no effect.
void read_signal(FieldReader& parent, const std::string& folder, SignalDef& out, std::optional<Error>& error) {
  const json* object = parent.object("signal");
  if (object == nullptr) return;
  FieldReader r(*object, parent.path_of("signal") + ".", error);
  r.require("type");
  std::string type;
  r.text("type", type);
  if (error) return;
  if (type == "sine") {
    out.kind = SignalDef::Kind::sine;
    r.number("freq_hz", out.freq_hz);
    r.number("amplitude", out.amplitude);
  } else if (type == "zeros") {
    out.kind = SignalDef::Kind::zeros;
  } else if (type == "none") {
    out.kind = SignalDef::Kind::none;
  } else if (type == "wav") {
    out.kind = SignalDef::Kind::wav;
    r.require("path");
    r.text("path", out.wav_path);
    // The empty check guards front(). With folder "/base", "a.wav" becomes "/base/a.wav", and a
    // path starting with '/' is kept as written.
    if (!error && !out.wav_path.empty() && out.wav_path.front() != '/') {
      out.wav_path = (std::filesystem::path(folder) / out.wav_path).string();
    }
  } else {
    r.fail("type", "unknown signal type \"" + type + "\" (sine, zeros, none or wav)");
  }
}

void read_device(const json& value, std::size_t index, const std::string& folder, DeviceDef& d,
                 std::optional<Error>& error) {
  const std::string where = "devices[" + std::to_string(index) + "]";
  // A FieldReader needs an object to search, so this error is written directly. It cannot replace
  // an earlier one, because the caller's loop stops at the first error.
  if (!value.is_object()) {
    error = Error(where + ": must be an object, not " + value.type_name());
    return;
  }
  FieldReader r(value, where + ".", error);
  r.require("name");
  r.text("name", d.name);
  r.fourcc("transport", d.transport);
  r.integer("input_channels", d.input_channels, 0, kMaxChannels);
  r.integer("sample_rate", d.sample_rate, 1, std::numeric_limits<std::uint32_t>::max());
  r.sample_format("format", d.format);
  r.integer("buffer_frames", d.buffer_frames, 1, kMaxBufferFrames);
  read_signal(r, folder, d.signal, error);
  r.flag("timestamps", d.timestamps);
  r.optional_text("build_error", d.build_error);
  r.optional_text("start_error", d.start_error);
  r.millis("error_after_ms", d.error_after_nanos);
  r.flag("name_readable", d.name_readable);
  r.flag("transport_readable", d.transport_readable);
  r.flag("config_readable", d.config_readable);
}

// `out` is set whenever the object is present, even if it is empty. For "asbd_second" that
// matters: {} gives an engaged override with no fields, which is different from leaving the key
// out.
void read_asbd(FieldReader& parent, std::string_view key, std::optional<AsbdOverride>& out,
               std::optional<Error>& error) {
  const json* object = parent.object(key);
  if (object == nullptr) return;
  FieldReader r(*object, parent.path_of(key) + ".", error);
  AsbdOverride o;
  r.fourcc_or_integer("format_id", o.format_id);
  r.optional_u32("format_flags", o.format_flags);
  r.optional_u32("bits_per_channel", o.bits_per_channel);
  r.optional_u32("frames_per_packet", o.frames_per_packet);
  r.optional_u32("bytes_per_frame", o.bytes_per_frame);
  r.optional_u32("bytes_per_packet", o.bytes_per_packet);
  r.optional_u32("channels_per_frame", o.channels_per_frame);
  if (r.find("sample_rate") != nullptr) {
    double rate = 0;
    r.number("sample_rate", rate);
    o.sample_rate = rate;
  }
  out = o;
}

void read_tap(FieldReader& top, const std::string& folder, TapDef& t, std::optional<Error>& error) {
  const json* object = top.object("tap");
  if (object == nullptr) return;
  FieldReader r(*object, "tap.", error);
  r.integer("sample_rate", t.sample_rate, 1, std::numeric_limits<std::uint32_t>::max());
  r.integer("channels", t.channels, 1, kMaxChannels);
  r.flag("non_interleaved", t.non_interleaved);
  r.integer("buffer_frames", t.buffer_frames, 1, kMaxBufferFrames);
  read_signal(r, folder, t.signal, error);
  r.status("create_status", t.create_status);
  // millis reports "none" through an optional, but this field is a plain count, so an absent or
  // null delay becomes 0.
  std::optional<std::uint64_t> delay;
  r.millis("create_delay_ms", delay);
  t.create_delay_nanos = delay.value_or(0);
  std::optional<AsbdOverride> asbd;
  // t.asbd is not optional, so the result goes through a local and the default is kept when the
  // key is absent.
  read_asbd(r, "asbd", asbd, error);
  if (asbd) t.asbd = *asbd;
  read_asbd(r, "asbd_second", t.asbd_second, error);
  r.status("format_status", t.format_status);
  r.integer("format_size", t.format_size, 0, std::numeric_limits<std::uint32_t>::max());
  r.status("aggregate_status", t.aggregate_status);
  r.status("io_proc_status", t.io_proc_status);
  r.flag("io_proc_null", t.io_proc_null);
  r.status("start_status", t.start_status);
  r.status("add_listener_status", t.add_listener_status);
  r.status("stop_status", t.stop_status);
  r.status("destroy_io_proc_status", t.destroy_io_proc_status);
  r.status("remove_listener_status", t.remove_listener_status);
  r.status("destroy_aggregate_status", t.destroy_aggregate_status);
  r.status("destroy_tap_status", t.destroy_tap_status);
  r.millis("format_change_after_ms", t.format_change_after_nanos);
  r.millis("invalid_host_time_after_ms", t.invalid_host_time_after_nanos);
  r.millis("null_buffer_after_ms", t.null_buffer_after_nanos);
}

Result<std::string> read_whole_file(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Error::last_os();
  std::string text;
  char chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, n);
    // A short read means end of file or a failure, and ferror below tells them apart. A file of
    // exactly 8192 bytes takes a second read that returns 0.
    if (n < sizeof chunk) break;
  }
  // The C standard does not oblige fread to set errno, hence the EIO fallback.
  if (std::ferror(file.get()) != 0) return Error::os(errno != 0 ? errno : EIO);
  return text;
}

}  // namespace

Result<Scenario> parse_scenario(std::string_view text, const std::string& folder) {
  // With exceptions off, a syntax error comes back as a discarded value, tested on the next line.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return Error("not valid JSON");
  if (!root.is_object()) return Error(std::string("the top level must be an object, not ") + root.type_name());

  Scenario s;
  std::optional<Error> error;
  FieldReader r(root, "", error);
  r.optional_text("os_version", s.os_version);
  r.optional_text("default_input", s.default_input);
  r.optional_text("default_output", s.default_output);
  r.flag("devices_readable", s.devices_readable);
  r.flag("pid_translation", s.pid_translation);
  r.integer("pid_object_size", s.pid_object_size, 0, std::numeric_limits<std::uint32_t>::max());
  r.integer("pid_object", s.pid_object, 0, std::numeric_limits<std::uint32_t>::max());
  std::optional<std::uint64_t> query_delay;
  r.millis("query_delay_ms", query_delay);
  s.query_delay_nanos = query_delay.value_or(0);
  if (const json* devices = r.find("devices"); devices != nullptr) {
    if (!devices->is_array()) {
      r.fail("devices", std::string("must be an array, not ") + devices->type_name());
    } else {
      // Each element starts with DeviceDef's defaults and is then filled in place, so keys left
      // out keep them.
      s.devices.resize(devices->size());
      for (std::size_t i = 0; i < devices->size() && !error; ++i) {
        read_device((*devices)[i], i, folder, s.devices[i], error);
      }
    }
  }
  read_tap(r, folder, s.tap, error);
  if (error) return *error;
  return s;
}

// Puts the path in front of read and parse errors alike. The file's own folder is passed on as the
// base for relative WAV paths, so these do not depend on the working directory when `path` is
// absolute.
Result<Scenario> load_scenario(const std::string& path) {
  const std::string prefix = "simulated audio scenario " + path + ": ";
  auto text = read_whole_file(path);
  if (!text) return Error(prefix + "cannot read: " + text.error().message());
  auto scenario = parse_scenario(*text, std::filesystem::path(path).parent_path().string());
  if (!scenario) return Error(prefix + scenario.error().message());
  return scenario;
}

}  // namespace tesk::platform::sim

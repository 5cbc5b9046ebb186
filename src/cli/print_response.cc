/*
 * Turns one response into the text for standard output and standard error. The JSON form bypasses
 * the rest, a refusal becomes one error line, and a success goes by request kind to a formatter
 * that fills a Printed. The formatters read the data through the lookup helpers, which answer a
 * missing or mistyped member with a fallback instead of throwing, so an incomplete answer still
 * prints, usually with "?" in the gaps. Nothing is kept between calls.
 */
#include "cli/print_response.h"

#include <fmt/format.h>

#include <cstdint>

#include "data_store/messages.h"

namespace tesk::cli {
namespace {

using nlohmann::json;

// Member lookups with the fallbacks the output uses when a member is missing or of another type.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // The pointer aims into `object`, so it is valid only as long as the caller's JSON lives
  // unchanged.
  return it == object.end() ? nullptr : &*it;
}

std::string text(const json& object, const char* key, std::string fallback) {
  const json* v = member(object, key);
  // A member that is present but empty is returned as it is; the fallback does not replace it.
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

std::uint64_t count(const json& object, const char* key) {
  const json* v = member(object, key);
  // Parsed text stores 125 as unsigned and -4 as signed, so -4 reads as 0. A value built in code
  // from a signed int also reads as 0, even when it is positive.
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// Three outcomes: callers compare with == true or == false, and a missing member matches neither.
std::optional<bool> flag(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const json& object_member(const json& object, const char* key) {
  // Returning a reference needs a null that outlives the call, hence the static.
  static const json kNullValue;
  const json* v = member(object, key);
  return v ? *v : kNullValue;
}

void print_status(const json& data, Printed& p) {
  const std::string status = text(data, "status", "?");
  // Why the last recording or start failed, until the next start clears it.
  const std::string last_error = text(data, "last_error", "");
  const std::string error_line = last_error.empty() ? "" : fmt::format("error:   {}\n", last_error);
  // Only an explicit false means offline; without the member the core counts as running. Offline
  // output leaves out the devices but keeps the error.
  if (flag(data, "core_running") == false) {
    p.out += fmt::format("offline  (last state: {})\n", status) + error_line;
    return;
  }
  if (status == "recording") {
    p.out +=
        fmt::format("recording  {}  ({})\n", format_elapsed(count(data, "elapsed_sec")), text(data, "folder", "?"));
  } else {
    p.out += status + "\n";
  }
  p.out += error_line;
  const json& mic = object_member(data, "mic");
  p.out += fmt::format("mic:     {}{}\n", text(mic, "device", "?"), flag(mic, "level_ok") == false ? "  [SILENT]" : "");
  p.out += fmt::format("system:  {}\n", text(object_member(data, "system"), "device", "?"));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é", two bytes long,
  // counts once.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Fills to `width` characters (not bytes, not display columns); a longer text stays whole.
std::string pad_right(std::string s, std::size_t width) {
  const std::size_t n = char_count(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}
std::string pad_left(const std::string& s, std::size_t width) {
  const std::size_t n = char_count(s);
  return n < width ? std::string(width - n, ' ') + s : s;
}

void print_list(const json& data, Printed& p) {
  if (!data.is_array()) return;
  if (data.empty()) {
    p.out += "no recordings yet\n";
    return;
  }
  for (const json& item : data) {
    std::string started = text(item, "started_at", "?");
    // Cut whole UTF-8 characters, not bytes: the first 16 characters.
    std::size_t chars = 0, cut = 0;
    for (; cut < started.size(); ++cut) {
      // The lead byte of the 17th character stops the loop, leaving `cut` just before it;
      // continuation bytes never advance `chars`. "2026-12-15T14:20:05+01:00" becomes
      // "2026-12-15T14:20", and a shorter text runs to its end and stays whole.
      if ((static_cast<unsigned char>(started[cut]) & 0xC0) != 0x80 && chars++ == 16) break;
    }
    started.resize(cut);
    const std::uint64_t n = count(item, "duration_sec");
    // Whole minutes, rounded down: 59 stays "59 sec", while 60 and 119 both give "1 min".
    const std::string duration = n >= 60 ? fmt::format("{} min", n / 60) : fmt::format("{} sec", n);
    // The folder comes last because its length is open. A status longer than 9 characters, such as
    // "interrupted", is not cut and pushes the folder to the right.
    p.out += pad_right(started, 25) + " " + pad_left(duration, 8) + "  " + pad_right(text(item, "status", "?"), 9) +
             " " + text(item, "folder", "?") + "\n";
  }
}

void print_stop(const json& data, Printed& p) {
  // The folder alone goes to standard output, so a script can capture it; the remarks for a person
  // go to standard error.
  p.out += text(data, "folder", "?") + "\n";
  p.err += fmt::format("Original WAV files saved. Combined audio: {}.\n",
                       mixed_status_text(text(data, "mixed_status", "unknown")));
  const json* warnings = member(data, "warnings");
  if (warnings && warnings->is_array()) {
    for (const json& w : *warnings)
      p.err += fmt::format("warning: {}\n", w.is_string() ? warning_text(w.get<std::string>()) : "unknown");
  }
}

void print_devices(const json& data, Printed& p) {
  if (!data.is_array()) return;
  for (const json& d : data) {
    p.out += fmt::format("{} {}{}\n", flag(d, "is_default") == true ? "*" : " ", text(d, "name", "?"),
                         flag(d, "is_virtual") == true ? "   (virtual — skipped in automatic mode)" : "");
  }
}

}  // namespace

Printed print_response(const Response& response, RequestKind kind, bool json_form) {
  Printed p;
  if (json_form) {
    // Refusals take this path too, so in JSON form standard error stays empty and the exit status
    // has to come from the caller.
    p.out = response.to_compact() + "\n";
    return p;
  }
  if (!response.ok) {
    p.err = "error: " + response.error.value_or("") + "\n";
    return p;
  }
  // Absent data is treated as null, for which the lookups give their fallbacks and the settings
  // kinds print "null".
  const json data = response.data.value_or(json(nullptr));
  // Without a default label the compiler can warn about a kind that has no case; such a kind would
  // print nothing.
  switch (kind) {
    case RequestKind::start: p.out = fmt::format("recording → {}\n", text(data, "folder", "?")); break;
    case RequestKind::stop: print_stop(data, p); break;
    case RequestKind::status: print_status(data, p); break;
    case RequestKind::list: print_list(data, p); break;
    case RequestKind::devices: print_devices(data, p); break;
    case RequestKind::set_mic:
      p.out =
          fmt::format("mic → {}{}\n", text(data, "mic", "?"), flag(data, "automatic") == true ? "  (automatic)" : "");
      break;
    case RequestKind::settings:
    case RequestKind::set_mixed_file: p.out = pretty_json(data) + "\n"; break;
    case RequestKind::quit: p.out = "quitting\n"; break;
  }
  return p;
}

}  // namespace tesk::cli

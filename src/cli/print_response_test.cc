/*
 * Pins the exact text print_response produces for both streams. One test runs a table of responses
 * through the form for a person, from complete answers to data that is absent, null or of the
 * wrong type. The other covers the JSON form: key order, large numbers and the members left out of
 * the envelope. A change of wording or spacing in the printer has to be matched here.
 */
#include "cli/print_response.h"

#include <gtest/gtest.h>

namespace tesk::cli {
namespace {

using nlohmann::json;

// Parsing the text, rather than building values in code, matters for numbers: the parser stores
// non-negative integers as unsigned, the only kind the printer's counts accept. A malformed
// literal throws and so fails the test.
Response ok(const char* data) { return Response::success(json::parse(data)); }

// The incomplete answers fix the fallbacks as firmly as the good ones fix the layout. An empty
// list of recordings prints a sentence, while data that is not an array prints nothing; an empty
// list of devices prints nothing either.
TEST(PrintResponse, HumanForms) {
  struct Case {
    const char* name;
    RequestKind kind;
    // A whole response rather than its data text, because absent data and a refusal without a
    // message cannot be written as JSON data.
    Response response;
    // Both streams are compared, so text that lands on the wrong one fails the case.
    Printed expected;
  };
  // Numbers worth tracing: 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as 1:02:05,
  // while -4 is not unsigned and shows as 0:00. Durations of 125, 59, 60 and 119 seconds give 2
  // min, 59 sec, 1 min and 1 min. In the list, the start time is cut to 16 characters and filled
  // to 25, then a space and the duration, right-aligned in 8, follow; "interrupted" has 11
  // characters in a column of 9 and shifts its folder by two.
  const Case cases[] = {
      {"start",
       RequestKind::start,
       ok(R"({"folder":"/h/tesk/recordings/2026-12-15-1420"})"),
       {"recording → /h/tesk/recordings/2026-12-15-1420\n", ""}},
      {"start without folder", RequestKind::start, ok("{}"), {"recording → ?\n", ""}},
      {"stop",
       RequestKind::stop,
       ok(R"({"folder":"/f","mixed_status":"saved","warnings":["late mic",3]})"),
       {"/f\n", "Original WAV files saved. Combined audio: saved (mixed.m4a).\nwarning: late mic\nwarning: unknown\n"}},
      {"stop with coded warnings and statuses in words",
       RequestKind::stop,
       ok(R"({"folder":"/f","mixed_status":"not_created","warnings":["mic_level_low","audio_dropped","failed: The disk is full"]})"),
       {"/f\n",
        "Original WAV files saved. Combined audio: not made (the combined file is off).\n"
        "warning: the microphone sent only silence (is it muted?)\n"
        "warning: some audio was lost: the computer could not keep up\n"
        "warning: the recording failed: The disk is full\n"}},
      {"stop without mixed status",
       RequestKind::stop,
       ok(R"({"folder":"/f"})"),
       {"/f\n", "Original WAV files saved. Combined audio: unknown.\n"}},
      {"stop with absent data",
       RequestKind::stop,
       Response{true, std::nullopt, std::nullopt},
       {"?\n", "Original WAV files saved. Combined audio: unknown.\n"}},
      {"status after a failure",
       RequestKind::status,
       ok(R"({"status":"idle","last_error":"The disk is full: …","mic":{"device":"M"},"system":{"device":"S"}})"),
       {"idle\nerror:   The disk is full: …\nmic:     M\nsystem:  S\n", ""}},
      {"status offline after a failure",
       RequestKind::status,
       ok(R"({"status":"idle","core_running":false,"last_error":"Recording didn't start in time. Try again."})"),
       {"offline  (last state: idle)\nerror:   Recording didn't start in time. Try again.\n", ""}},
      {"status idle",
       RequestKind::status,
       ok(R"({"status":"idle","core_running":true,"mic":{"device":"Built-in Microphone","level_ok":true},"system":{"device":"Speakers"}})"),
       {"idle\nmic:     Built-in Microphone\nsystem:  Speakers\n", ""}},
      {"status recording silent",
       RequestKind::status,
       ok(R"({"status":"recording","elapsed_sec":3725,"folder":"/f","mic":{"device":"M","level_ok":false},"system":{"device":"S"}})"),
       {"recording  1:02:05  (/f)\nmic:     M  [SILENT]\nsystem:  S\n", ""}},
      {"status with wrong types",
       RequestKind::status,
       ok(R"({"status":"recording","elapsed_sec":-4,"mic":"x","system":{"device":7}})"),
       {"recording  0:00  (?)\nmic:     ?\nsystem:  ?\n", ""}},
      {"status offline",
       RequestKind::status,
       ok(R"({"status":"idle","core_running":false,"mic":{"device":"M"}})"),
       {"offline  (last state: idle)\n", ""}},
      {"status null data", RequestKind::status, ok("null"), {"?\nmic:     ?\nsystem:  ?\n", ""}},
      {"list empty", RequestKind::list, ok("[]"), {"no recordings yet\n", ""}},
      {"list not an array", RequestKind::list, ok("{}"), {"", ""}},
      {"list rows",
       RequestKind::list,
       ok(R"([{"started_at":"2026-12-15T14:20:05+01:00","duration_sec":125,"status":"done","folder":"/r/a"},
              {"started_at":"short","duration_sec":59,"status":"interrupted","folder":"/r/b"},
              {"duration_sec":60},
              {"started_at":"2026-12-15T14:20:05+01:00","duration_sec":119,"status":"recording","folder":"/r/c"}])"),
       {"2026-12-15T14:20             2 min  done      /r/a\n"
        "short                       59 sec  interrupted /r/b\n"
        "?                            1 min  ?         ?\n"
        "2026-12-15T14:20             1 min  recording /r/c\n",
        ""}},
      {"devices",
       RequestKind::devices,
       ok(R"([{"name":"Built-in Microphone","is_default":true,"is_virtual":false},{"name":"BlackHole 2ch","is_default":false,"is_virtual":true},{}])"),
       {"* Built-in Microphone\n  BlackHole 2ch   (virtual — skipped in automatic mode)\n  ?\n", ""}},
      {"devices empty", RequestKind::devices, ok("[]"), {"", ""}},
      {"set-mic automatic",
       RequestKind::set_mic,
       ok(R"({"automatic":true,"mic":"Built-in Microphone"})"),
       {"mic → Built-in Microphone  (automatic)\n", ""}},
      {"set-mic pinned", RequestKind::set_mic, ok(R"({"automatic":false,"mic":"USB"})"), {"mic → USB\n", ""}},
      {"settings",
       RequestKind::settings,
       ok(R"({"mixed_file":true,"mic_override":null})"),
       {"{\n  \"mic_override\": null,\n  \"mixed_file\": true\n}\n", ""}},
      {"set-mixed-file empty", RequestKind::set_mixed_file, ok("{}"), {"{}\n", ""}},
      {"settings absent data", RequestKind::settings, Response{true, std::nullopt, std::nullopt}, {"null\n", ""}},
      {"quit", RequestKind::quit, ok(R"({"quitting":true})"), {"quitting\n", ""}},
      {"refusal", RequestKind::stop, Response::failure("not recording"), {"", "error: not recording\n"}},
      {"refusal without text", RequestKind::start, Response{false, std::nullopt, std::nullopt}, {"", "error: \n"}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which row failed,
    // since all rows share this line.
    EXPECT_EQ(print_response(c.response, c.kind, false), c.expected) << c.name;
  }
}

TEST(PrintResponse, JsonFormSortsKeysAndKeepsNumbers) {
  // The keys are out of order at both levels of nesting, to show that sorting reaches inside
  // arrays. The number is the largest 64-bit unsigned value, 2^64 - 1, which a detour through
  // double would change.
  const Response r = ok(R"({"zeta":1,"alpha":{"b":2.5,"a":[{"y":true,"x":null}]},"n":18446744073709551615})");
  // Sorting applies inside the data only: in the envelope "ok" stays ahead of "data". The literal
  // ends with the single newline that makes the answer one line.
  EXPECT_EQ(print_response(r, RequestKind::status, true).out,
            R"({"ok":true,"data":{"alpha":{"a":[{"x":null,"y":true}],"b":2.5},"n":18446744073709551615,"zeta":1}})"
            "\n");
  // In JSON form a refusal belongs on standard output, so the whole Printed is compared to show
  // that standard error is empty.
  EXPECT_EQ(print_response(Response::failure("not recording"), RequestKind::stop, true),
            (Printed{"{\"ok\":false,\"error\":\"not recording\"}\n", ""}));
  // Absent data and an absent error are left out of the object, not written as null.
  EXPECT_EQ(print_response(Response{true, std::nullopt, std::nullopt}, RequestKind::quit, true).out, "{\"ok\":true}\n");
}

}  // namespace
}  // namespace tesk::cli

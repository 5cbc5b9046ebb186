// Every record loader takes arbitrary bytes: truncations, corrupted bytes, huge numbers and
// deep nesting must give "invalid", never a crash or a partly filled record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "consent/notice.h"
#include "lib/app_state.h"
#include "lib/meta.h"
#include "lib/settings.h"

namespace tesk {
namespace {

// One record kind under test. valid_text is a text its loader accepts, and parses reduces the
// loader's typed result to whether it gave a value, so the same loops can drive every kind.
struct Loader {
  const char* name;
  std::string valid_text;
  std::function<bool(std::string_view)> parses;
};

// Three of the texts come from the records' own to_record(), so they follow the writer's layout
// when it changes. Lists, nested values and strings are filled in so that cuts and corrupted bytes
// have more than bare defaults to land in.
std::vector<Loader> loaders() {
  Meta meta;
  meta.devices = {"Mic", "Speakers", {{3, "Other"}}};
  meta.dropped = {1, 2};
  meta.warnings = {"w"};
  meta.tracks.mixed = "mixed.m4a";
  AppState state = AppState::idle("Mic", "Speakers");
  state.folder = "/f";
  state.last_error = "e";
  return {
      {"settings", Settings{"Mic", false}.to_record(), [](std::string_view t) { return Settings::parse(std::string(t)).has_value(); }},
      {"state", state.to_record(), [](std::string_view t) { return AppState::parse(std::string(t)).has_value(); }},
      {"meta", meta.to_record(), [](std::string_view t) { return Meta::parse(std::string(t)).has_value(); }},
      {"notice", R"({"accepted_at": "2025-03-07T09:05:12+01:00", "version": 1})",
       [](std::string_view t) { return consent::Acceptance::parse(std::string(t)).has_value(); }},
  };
}

TEST(RecordRobustness, EveryTruncationIsInvalid) {
  for (const auto& l : loaders()) {
    // Without this check a loader that rejects everything would pass the loop below.
    ASSERT_TRUE(l.parses(l.valid_text)) << l.name;
    // Cutting anywhere inside the object leaves it unterminated.
    const size_t closing = l.valid_text.rfind('}');
    for (size_t n = 0; n < closing; ++n) {
      EXPECT_FALSE(l.parses(std::string_view(l.valid_text).substr(0, n))) << l.name << " cut at " << n;
    }
  }
}

TEST(RecordRobustness, CorruptedBytesNeverCrash) {
  const char replacements[] = {'\0', '\xFF', '\xC3', '"', '{', '}', '[', ',', ':', '9', '-', ' ', '\\'};
  for (const auto& l : loaders()) {
    for (size_t i = 0; i < l.valid_text.size(); ++i) {
      // The result is ignored because a changed byte can leave the record valid, for example a '9'
      // in place of the M in "Mic". Getting through every position without a crash is the test.
      for (char r : replacements) {
        std::string t = l.valid_text;
        t[i] = r;
        (void)l.parses(t);
      }
    }
  }
}

TEST(RecordRobustness, HostileShapesAreRejected) {
  // The last two entries are well-formed JSON, so they must fail for not being objects rather than
  // for their syntax.
  const std::string hostile[] = {
      std::string(100000, '{'),
      std::string(50000, '[') + std::string(50000, ']'),
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
      R"({"duration_sec": 1)" + std::string(5000, '0') + "}",
      R"({"version": 1e999999, "accepted_at": "2025-03-07T09:05:12Z"})",
      std::string("\xEF\xBB\xBF{}"),  // a byte-order mark is not JSON
      "null",
      "\"text\"",
  };
  for (const auto& l : loaders()) {
    // The message shows only the first 40 bytes because some inputs are 100000 bytes or longer.
    for (const auto& h : hostile) EXPECT_FALSE(l.parses(h)) << l.name << ": " << h.substr(0, 40);
  }
}

}  // namespace
}  // namespace tesk

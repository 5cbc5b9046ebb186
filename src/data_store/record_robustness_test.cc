// Every record loader takes arbitrary bytes: truncations, corrupted bytes, huge numbers and
// deep nesting must give "invalid", never a crash or a partly filled record.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "consent/notice.h"
#include "data_store/app_state.h"
#include "data_store/meta.h"
#include "data_store/settings.h"

namespace tesk {
namespace {

struct Loader {
  const char* name;
  std::string valid_text;
  // The loaded record written out again, or nothing for an invalid text.
  std::function<std::optional<std::string>(std::string_view)> load;

  bool parses(std::string_view text) const { return load(text).has_value(); }
};

template <class Record>
std::optional<std::string> reload(std::string_view text) {
  const auto record = Record::parse(std::string(text));
  if (!record) return std::nullopt;
  return record->to_record();
}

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
      {"settings", Settings{"Mic", false}.to_record(), reload<Settings>},
      {"state", state.to_record(), reload<AppState>},
      {"meta", meta.to_record(), reload<Meta>},
      {"notice", R"({"accepted_at": "2025-03-07T09:05:12+01:00", "version": 1})", reload<consent::Acceptance>},
  };
}

// Which bytes of a JSON text are its structure: braces, brackets, commas, colons and the quotes
// that open and close strings (not what the strings hold).
std::vector<bool> structure_of(std::string_view text) {
  std::vector<bool> structural(text.size(), false);
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        structural[i] = true;
      }
    } else if (c == '"') {
      in_string = true;
      structural[i] = true;
    } else if (std::string_view("{}[],:").find(c) != std::string_view::npos) {
      structural[i] = true;
    }
  }
  return structural;
}

TEST(RecordRobustness, EveryTruncationIsInvalid) {
  for (const auto& l : loaders()) {
    ASSERT_TRUE(l.parses(l.valid_text)) << l.name;
    // Cutting anywhere inside the object leaves it unterminated.
    const size_t closing = l.valid_text.rfind('}');
    for (size_t n = 0; n < closing; ++n) {
      EXPECT_FALSE(l.parses(std::string_view(l.valid_text).substr(0, n))) << l.name << " cut at " << n;
    }
  }
}

// One byte replaced anywhere. A broken structure, a NUL byte or bytes that are not UTF-8 make the
// record invalid; elsewhere (inside strings and numbers, in white space) the text may still be a
// valid record, and then the record read is whole: written out again, it reads back the same.
TEST(RecordRobustness, CorruptedBytesAreInvalidOrGiveAWholeRecord) {
  const char replacements[] = {'\0', '\xFF', '\xC3', '"', '{', '}', '[', ',', ':', '9', '-', ' ', '\\'};
  for (const auto& l : loaders()) {
    const std::vector<bool> structural = structure_of(l.valid_text);
    int still_valid = 0;
    for (size_t i = 0; i < l.valid_text.size(); ++i) {
      for (char r : replacements) {
        if (l.valid_text[i] == r) continue;
        std::string t = l.valid_text;
        t[i] = r;
        const auto loaded = l.load(t);
        // 0xC3 starts a two-byte sequence: valid UTF-8 only before a continuation byte.
        const bool not_utf8 = r == '\xFF' || (r == '\xC3' && (i + 1 == t.size() || (t[i + 1] & 0xC0) != 0x80));
        if (structural[i] || r == '\0' || not_utf8) {
          EXPECT_FALSE(loaded) << l.name << ": byte " << i << " ('" << l.valid_text[i] << "') replaced by 0x"
                               << std::hex << (static_cast<unsigned>(r) & 0xFF) << std::dec << " gave\n"
                               << *loaded;
        } else if (loaded) {
          ++still_valid;
          EXPECT_EQ(l.load(*loaded), loaded) << l.name << ": byte " << i << " replaced";
        }
      }
    }
    EXPECT_GT(still_valid, 0) << l.name << ": some corruptions (a digit for a digit, say) stay valid";
  }
}

TEST(RecordRobustness, HostileShapesAreRejected) {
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
    for (const auto& h : hostile) EXPECT_FALSE(l.parses(h)) << l.name << ": " << h.substr(0, 40);
  }
}

}  // namespace
}  // namespace tesk

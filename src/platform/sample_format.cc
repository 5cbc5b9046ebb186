/*
 * Maps SampleFormat values to a name and a byte size through one constant table, and names back to
 * formats. Lookup by format indexes the table directly, so row order must match the enum; lookup
 * by name scans the rows.
 */
#include <array>
#include <utility>

#include "platform/audio_backend.h"

namespace tesk::platform {
namespace {

struct FormatFacts {
  SampleFormat format;
  std::string_view name;
  std::size_t bytes;
};

// One row per format: its name in errors and scenario files, and its size in a buffer.
// clang-format off
constexpr std::array<FormatFacts, 15> kFormats{{
    {SampleFormat::I8, "I8", 1},       {SampleFormat::I16, "I16", 2},      {SampleFormat::I24, "I24", 4},
    {SampleFormat::I32, "I32", 4},     {SampleFormat::I64, "I64", 8},      {SampleFormat::U8, "U8", 1},
    {SampleFormat::U16, "U16", 2},     {SampleFormat::U24, "U24", 4},      {SampleFormat::U32, "U32", 4},
    {SampleFormat::U64, "U64", 8},     {SampleFormat::F32, "F32", 4},      {SampleFormat::F64, "F64", 8},
    {SampleFormat::DsdU8, "DsdU8", 1}, {SampleFormat::DsdU16, "DsdU16", 2}, {SampleFormat::DsdU32, "DsdU32", 4},
}};
// clang-format on

constexpr bool rows_follow_enum() {
  // Each row's enum value must equal its position, so a row inserted out of order stops the build
  // at the static_assert.
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (static_cast<std::size_t>(kFormats[i].format) != i) return false;
  }
  return true;
}
static_assert(rows_follow_enum(), "kFormats is indexed by SampleFormat");

// The index is unchecked: a format without a row reads past the table.
const FormatFacts& facts(SampleFormat format) { return kFormats[static_cast<std::size_t>(format)]; }

}  // namespace

std::string_view sample_format_name(SampleFormat format) { return facts(format).name; }

std::size_t sample_format_bytes(SampleFormat format) { return facts(format).bytes; }

// The match is exact and case-sensitive: "I24" gives SampleFormat::I24, while "i24" gives nullopt.
std::optional<SampleFormat> parse_sample_format(std::string_view name) {
  for (const auto& f : kFormats) {
    if (f.name == name) return f.format;
  }
  return std::nullopt;
}

}  // namespace tesk::platform

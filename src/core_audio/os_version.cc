/*
 * Decides from the raw version bytes whether the system is at least 14.4. A failed read, an
 * oversized value and bad UTF-8 are refused first, each before any number is parsed; a version
 * that cannot be parsed then gets the same message as one that is too old.
 */
#include "core_audio/os_version.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace tesk::core_audio {
namespace {

constexpr std::size_t kVersionBuffer = 64;

// An unsigned 32-bit decimal number, with an optional leading "+".
std::optional<std::uint32_t> parse_part(std::string_view text) {
  // from_chars accepts no plus sign, so it is removed first. A minus sign fails, because the
  // target is unsigned.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

tesk::Status check_os_version(const std::optional<tesk::Result<std::string>>& raw) {
  if (!raw) return {};
  if (!*raw) return tesk::Error("read macOS version", raw->error());
  std::string_view text = raw->value();
  // The read goes into a 64-byte buffer: anything longer does not fit.
  if (text.size() > kVersionBuffer) return tesk::Error("read macOS version", tesk::Error::os(ENOMEM));
  // The length check above still counts this NUL.
  if (text.ends_with('\0')) text.remove_suffix(1);
  if (!tesk::utf8::is_valid(text)) return tesk::Error("macOS version is not UTF-8");

  const std::size_t dot = text.find('.');
  // Without a dot this takes the whole text and `minor` stays empty, so "15" is refused.
  std::optional<std::uint32_t> major = parse_part(text.substr(0, dot));
  std::optional<std::uint32_t> minor;
  if (dot != std::string_view::npos) {
    // Stops at the next dot: "14.4.1" gives "4", and what follows is not examined.
    const std::string_view rest = text.substr(dot + 1);
    minor = parse_part(rest.substr(0, rest.find('.')));
  }
  if (!major || !minor || *major < 14 || (*major == 14 && *minor < 4)) {
    return tesk::Error("macOS 14.4 or newer is required (running " + std::string(text) + ")");
  }
  return {};
}

}  // namespace tesk::core_audio

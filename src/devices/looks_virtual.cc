// The name rule for virtual devices: case-insensitive substring patterns, compared after full
// Unicode lower-casing (root locale) of the name.

#include <unicode/ucasemap.h>

#include <array>
#include <memory>
#include <string>

#include "devices/catalogue.h"

namespace tesk::devices {
namespace {

// Already lower case; checked in this order.
constexpr std::array<std::string_view, 8> kVirtualPatterns = {
    "blackhole", "jump desktop", "multi-input", "multi-output", "aggregate", "loopback", "soundflower", "vb-cable",
};

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Full lower-casing (one character may become several, e.g. U+0130). On a failure of the case
// mapper the name is compared as given.
std::string to_lower(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) return std::string(name);
  const auto length = static_cast<int32_t>(name.size());
  std::string lower(name.size() * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t needed =
      ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<int32_t>(lower.size()), name.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.assign(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    needed = ucasemap_utf8ToLower(map.get(), lower.data(), needed, name.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(name);
  lower.resize(static_cast<std::size_t>(needed));
  return lower;
}

}  // namespace

bool looks_virtual(std::string_view name) {
  const std::string lower = to_lower(name);
  for (const auto pattern : kVirtualPatterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tesk::devices

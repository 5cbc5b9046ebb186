#pragma once
// The operating-system version check: process taps need macOS 14.4 or newer.

#include <optional>
#include <string>

#include "base/error.h"

namespace tesk::core_audio {

// Checks the raw "kern.osproductversion" read (its bytes, normally with a terminating NUL).
// Nothing to check (a platform without that value) passes.
tesk::Status check_os_version(const std::optional<tesk::Result<std::string>>& raw);

}  // namespace tesk::core_audio

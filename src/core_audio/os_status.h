#pragma once
// Core Audio status codes as error texts:
// "<operation> failed with OSStatus <code> (<four characters in quotes, or non-FourCC>)".

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/core_audio_types.h"

namespace tesk::core_audio {

// 'nope' for 1852797029; "non-FourCC" when a byte is outside printable ASCII.
std::string status_code_text(tesk::platform::OSStatus status);
tesk::Error status_error(std::string_view operation, tesk::platform::OSStatus status);
// The same text, with the backend's reason (when it gave one) as the cause.
tesk::Error status_error(std::string_view operation, tesk::platform::OSStatus status, const std::string& reason);

}  // namespace tesk::core_audio

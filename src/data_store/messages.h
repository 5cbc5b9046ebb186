#pragma once
// Texts shared by the core and the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk {

// Elapsed time as M:SS below an hour and H:MM:SS from an hour on (0:00, 1:05, 1:02:05).
std::string format_elapsed(uint64_t seconds);

// The message for a microphone that cannot be found: the named one is not connected, or
// automatic choice found none.
std::string mic_unavailable_message(std::optional<std::string_view> name);

// The message for a sound system that cannot be asked at all (no sound server running, or none
// reachable), with the sound system's own reason.
std::string sound_server_unreachable_message(std::string_view reason);

// A recording's warning in words for a person ("mic_level_low" → "the microphone sent only
// silence"). The stored files and the JSON answers keep the codes; an unknown code is shown as
// it is.
std::string warning_text(std::string_view code);

// The combined file's status in words ("saved", "failed", "not_created" → "not made: the
// combined file is off"); an unknown status is shown as it is.
std::string mixed_status_text(std::string_view status);

}  // namespace tesk

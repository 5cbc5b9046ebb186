/*
 * Maps a selection string to a backend; a value it cannot use yields an unavailable backend built
 * with the reason.
 */
#include "platform/audio_backend.h"

#include <cstdlib>
#include <string>

namespace tesk::platform {

std::unique_ptr<AudioBackend> make_backend(std::string_view value) {
  if (value.empty() || value == "pulse") return make_pulse_backend();
  constexpr std::string_view kSim = "sim:";
  if (value.starts_with(kSim)) {
    // "sim:/tmp/a" leaves "/tmp/a" and is accepted; "sim:a" leaves "a" and is refused.
    std::string path(value.substr(kSim.size()));
    if (path.empty() || path.front() != '/') {
      return make_unavailable_backend("TESK_AUDIO=sim: needs an absolute scenario path, got \"" + path + "\"");
    }
    return make_sim_backend(std::move(path));
  }
  return make_unavailable_backend("TESK_AUDIO=" + std::string(value) +
                                  " names no audio backend (use pulse or sim:/path)");
}

std::unique_ptr<AudioBackend> make_backend_from_environment() {
  const char* value = std::getenv("TESK_AUDIO");
  // getenv returns null for an unset variable, and a string_view must not be built from null.
  return make_backend(value ? value : "");
}

}  // namespace tesk::platform

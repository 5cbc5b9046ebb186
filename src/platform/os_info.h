#pragma once
// Facts about the running system and this build, for the core's start-up log line.

#include <string>
#include <string_view>

namespace tesk::platform {

// The operating system's own name for its version: on Linux PRETTY_NAME of /etc/os-release
// ("Debian GNU/Linux 12 (bookworm)"); "unknown" when it cannot be found.
std::string os_version_text();

// The processor architecture this program was built for: "x86_64", "aarch64", ….
std::string_view build_arch();

}  // namespace tesk::platform

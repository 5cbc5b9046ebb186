/*
 * Takes the system's display name from the os-release files, and the architecture name from the
 * compiler's predefined macros.
 */
#include "platform/os_info.h"

#include <fstream>

#include "base/utf8.h"

namespace tesk::platform {

std::string os_version_text() {
  // The second file is read only when the first cannot be opened or has no PRETTY_NAME line.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      constexpr std::string_view kKey = "PRETTY_NAME=";
      if (!line.starts_with(kKey)) continue;
      std::string value = line.substr(kKey.size());
      // The size check keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      const auto first = value.find_first_not_of(" \t");
      const auto last = value.find_last_not_of(" \t\r");
      // A blank value ends the search at once.
      if (first == std::string::npos) return "unknown";
      return utf8::to_valid_lossy(value.substr(first, last - first + 1));
    }
  }
  return "unknown";
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace tesk::platform

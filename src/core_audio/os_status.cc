/*
 * Builds error texts from an OSStatus, spelling its four bytes as characters when each of them is
 * printable.
 */
#include "core_audio/os_status.h"

#include <cstdint>

namespace tesk::core_audio {

std::string status_code_text(tesk::platform::OSStatus status) {
  const auto bits = static_cast<std::uint32_t>(status);
  std::string text = "'";
  // Highest byte first, so 0x6E6F7065 reads 'nope'.
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>(bits >> shift);
    // One byte outside space to tilde rejects the whole code: -50 fails at once on its top byte,
    // 0xFF.
    if (byte < 32 || byte > 126) return "non-FourCC";
    text.push_back(static_cast<char>(byte));
  }
  text.push_back('\'');
  return text;
}

tesk::Error status_error(std::string_view operation, tesk::platform::OSStatus status) {
  return tesk::Error(std::string(operation) + " failed with OSStatus " + std::to_string(status) + " (" +
                     status_code_text(status) + ")");
}

tesk::Error status_error(std::string_view operation, tesk::platform::OSStatus status, const std::string& reason) {
  tesk::Error error = status_error(operation, status);
  // Without a reason the error gets no cause, rather than an empty one.
  if (reason.empty()) return error;
  return tesk::Error(error.message(), tesk::Error(reason));
}

}  // namespace tesk::core_audio

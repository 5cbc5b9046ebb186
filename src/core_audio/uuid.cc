/*
 * Draws sixteen random bytes, overwrites the version and variant bits, and prints the result as
 * upper-case hex with dashes.
 */
#include "core_audio/uuid.h"

#include <array>
#include <cstdint>
#include <random>

namespace tesk::core_audio {

std::string new_uuid_string() {
  // Version 4 (random): 122 random bits, the version nibble 4 and the variant bits 10.
  std::random_device source;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& b : bytes) b = static_cast<std::uint8_t>(source() & 0xFF);
  // The masks keep the low bits random: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace tesk::core_audio

/*
 * Loads the whole file into memory, checks the 12-byte RIFF/WAVE header, then steps from chunk to
 * chunk until it meets the sample data, and averages the channels of each frame into one float.
 * The format chunk has to come before the data chunk, because the walk stops at the data.
 * Multi-byte fields go through the little-endian helpers, so the host's byte order does not
 * matter.
 */
#include "platform/sim/wav_source.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tesk::platform::sim {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

Result<std::vector<float>> read_wav_mono(const std::string& path) {
  const std::string where = "WAV signal " + path + ": ";
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(where + "cannot open: " + Error::last_os().message());
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Error(where + "read failed");

  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return Error(where + "not a RIFF/WAVE file");
  }
  std::uint16_t channels = 0;
  bool have_format = false;
  const unsigned char* data = nullptr;
  std::size_t data_size = 0;
  // Walk the chunks; a chunk's size is padded to an even number of bytes.
  for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::size_t size = le32(chunk + 4);
    const std::size_t available = bytes.size() - (pos + 8);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > available) return Error(where + "truncated format chunk");
      // Offsets are from the chunk header: 8 bytes of id and size, then in the body the tag at 0,
      // the channel count at 2 and the bits per sample at 14.
      std::uint16_t tag = le16(chunk + 8);
      if (tag == kFormatExtensible && size >= 40) tag = le16(chunk + 8 + 24);  // the sub-format GUID's first bytes
      channels = le16(chunk + 10);
      const std::uint16_t bits = le16(chunk + 22);
      if (tag != kFormatPcm || bits != 16) {
        return Error(where + "not 16-bit PCM (format tag " + std::to_string(tag) + ", " + std::to_string(bits) +
                     " bits)");
      }
      // The frame count and the mean below both divide by a value taken from channels.
      if (channels == 0) return Error(where + "zero channels");
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = chunk + 8;
      // A writer that never finished may leave a size beyond the file: take what is there.
      data_size = size < available ? size : available;
      break;
    }
    pos += 8 + size + (size & 1U);
  }
  // This also answers a file with neither chunk, since it is tested before the missing data.
  if (!have_format) return Error(where + "no format chunk before the data");
  if (data == nullptr) return Error(where + "no data chunk");

  const std::size_t frame_bytes = 2U * channels;
  // The division drops an incomplete last frame: 10 data bytes in stereo (4 bytes a frame) give 2
  // frames, and 2 bytes are ignored.
  std::vector<float> mono(data_size / frame_bytes);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    const unsigned char* frame = data + f * frame_bytes;
    std::int64_t sum = 0;
    for (std::size_t c = 0; c < channels; ++c) sum += static_cast<std::int16_t>(le16(frame + 2 * c));
    // Stereo samples 16384 and 0 give 16384 / 2 / 32768 = 0.25; the result runs from -1.0 to just
    // below 1.0.
    mono[f] = static_cast<float>(static_cast<double>(sum) / channels / 32768.0);
  }
  return mono;
}

}  // namespace tesk::platform::sim

// A recorded track as the mixdown reads it: any bytes as the WAV file, header included. The file
// lives in memory (memfd) and is opened by its /proc path, the way the mixdown opens a path.
//
// Checks beyond the sanitizers: a file that does not change while it is read never reports a
// read error; every value is a finite sample value; past the span of the track the output is 0.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "mix/track_reader.h"

namespace {

// At most this many output values per input: enough to pass the end of a short track at any
// rate above a few hundred hertz, while slow rates on long inputs stay quick.
constexpr std::size_t kMaxValues = std::size_t{1} << 16;

// One memory file for the whole run, rewritten for every input.
int memory_file() {
  static const int kFd = ::memfd_create("track", 0);
  FUZZ_CHECK(kFd >= 0);
  return kFd;
}

bool write_whole(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  FUZZ_CHECK(write_whole(fd, data, size));

  auto track = tesk::mix::open_track("/proc/self/fd/" + std::to_string(fd));
  if (!track) return 0;
  FUZZ_CHECK(track->rate() != 0);

  // Read in uneven pieces so single values, short runs and long spans all occur.
  constexpr std::array<std::size_t, 5> kPieces = {1, 3, 1024, 1500, 4096};
  const std::uint64_t length = track->output_length();
  const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(length + 4096, kMaxValues));
  std::vector<float> values(total);
  for (std::size_t done = 0, i = 0; done < total; ++i) {
    const std::size_t n = std::min(kPieces[i % kPieces.size()], total - done);
    track->fill(values.data() + done, n);
    done += n;
  }
  FUZZ_CHECK(!track->error().has_value());

  // The lowest stored value, -32768, reads slightly below -1; interpolation may round a few
  // units in the last place past either end.
  const float lowest = tesk::mix::sample_value(-32768) - 1e-6f;
  const float highest = 1.0f + 1e-6f;
  for (const float v : values) FUZZ_CHECK(std::isfinite(v) && v >= lowest && v <= highest);
  // One value of slack for the rounding of the accumulated position.
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(length + 2, total)); i < total; ++i) {
    FUZZ_CHECK(values[i] == 0.0f);
  }
  return 0;
}

#include "mix/track_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "wav/wav_format.h"

namespace tesk::mix {

namespace {

// The text of a read that hit the end of the file before it had all it needed.
constexpr const char* kEndOfFile = "failed to fill whole buffer";

// Output values produced per span by the fast path; its decoded samples live on the stack.
constexpr std::size_t kSpan = 1024;

// Positions of the fast path count units of 2^-53; kOne is the position 1.
constexpr int kUnitBits = 53;
constexpr std::uint64_t kOne = std::uint64_t{1} << kUnitBits;
constexpr double kUnit = 0x1p-53;
constexpr float kUnitF = 0x1p-53f;

std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Samples are stored little-endian, as the host keeps them: a plain copy decodes one, and the
// decoding loop can be vectorized.
static_assert(std::endian::native == std::endian::little, "track decoding assumes a little-endian host");
std::int16_t i16_at(const std::uint8_t* p) {
  std::int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads exactly `size` bytes.
Status read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os();
    }
    if (n == 0) return Error(kEndOfFile);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Samples after the header by the file's size alone.
Result<std::uint64_t> samples_in_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::last_os();
  const auto file_size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  return (file_size > wav::kHeaderSize ? file_size - wav::kHeaderSize : 0) / wav::kBytesPerFrame;
}

}  // namespace

// With `trust_header`, the samples are the smaller of the header's data size and what the file
// holds; without, what the file holds.
Result<TrackReader> open_counted_track(const std::filesystem::path& path, bool trust_header) {
  auto fd = file::open(path, O_RDONLY);
  if (!fd) return fd.error();

  wav::Header header{};
  if (Status s = read_exact(fd->get(), header.data(), header.size()); !s) return s.error();
  const std::uint32_t rate = u32_at(header.data() + wav::offset::kSampleRate);
  const std::uint32_t declared = u32_at(header.data() + wav::offset::kDataSize);

  auto in_file = samples_in_file(fd->get());
  if (!in_file) return in_file.error();
  // The header has just been read in full, so the file position is already at its end.
  if (rate == 0) return Error("wav has no sample rate");

  // A header rewritten at the last checkpoint may describe less than the file holds, and a
  // saturated one more: trust the smaller of the two.
  const std::uint64_t samples =
      trust_header ? std::min<std::uint64_t>(*in_file, declared / wav::kBytesPerFrame) : *in_file;
  return TrackReader::make(std::move(*fd), rate, samples);
}

Result<TrackReader> TrackReader::make(file::UniqueFd fd, std::uint32_t rate, std::uint64_t samples) {
  TrackReader reader(std::move(fd), rate, samples);
  reader.prev_ = reader.remaining_ > 0 ? reader.read_sample() : 0.0f;
  reader.next_ = reader.remaining_ > 0 ? reader.read_sample() : 0.0f;
  if (reader.error_) return *reader.error_;
  return reader;
}

Result<TrackReader> open_track(const std::filesystem::path& path) { return open_counted_track(path, true); }

Result<TrackReader> open_growing_track(const std::filesystem::path& path) { return open_counted_track(path, false); }

void TrackReader::grow(std::uint64_t total) {
  if (total <= samples_at_open_) return;
  remaining_ += total - samples_at_open_;
  samples_at_open_ = total;
}

std::uint64_t TrackReader::safe_output_length(std::uint64_t samples) const {
  // Output k lies between samples floor(k * step) and the one after it; the fast paths decode
  // at most one span ahead but consume only what the values used. Eight samples of margin
  // cover the rounding of the position.
  constexpr std::uint64_t kMargin = 8;
  if (samples <= kMargin) return 0;
  return (samples - kMargin) * kOutputRate / rate_;
}

Result<std::uint64_t> TrackReader::count_samples() const {
  wav::Header header{};
  std::size_t done = 0;
  while (done < header.size()) {
    const ssize_t n = ::pread(fd_.get(), header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::last_os();
    if (n == 0) return Error(kEndOfFile);
    done += static_cast<std::size_t>(n);
  }
  auto in_file = samples_in_file(fd_.get());
  if (!in_file) return in_file.error();
  const std::uint32_t declared = u32_at(header.data() + wav::offset::kDataSize);
  return std::min<std::uint64_t>(*in_file, declared / wav::kBytesPerFrame);
}

TrackReader::TrackReader(file::UniqueFd fd, std::uint32_t rate, std::uint64_t samples)
    : fd_(std::move(fd)),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize)),
      samples_at_open_(samples),
      remaining_(samples),
      rate_(rate),
      step_(static_cast<double>(rate) / static_cast<double>(kOutputRate)) {}

std::uint64_t TrackReader::output_length() const {
  // At most 2^31 samples times 48000: far inside 64 bits.
  return samples_at_open_ * kOutputRate / rate_;
}

bool TrackReader::buffer_at_least(std::size_t bytes) {
  if (end_ - begin_ >= bytes) return true;
  // Keep the unread bytes (possibly half a sample) and top the buffer up behind them.
  const std::size_t left = end_ - begin_;
  std::memmove(buffer_.get(), buffer_.get() + begin_, left);
  begin_ = 0;
  end_ = left;
  while (end_ < bytes) {
    const ssize_t n = ::read(fd_.get(), buffer_.get() + end_, kBufferSize - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The file ended early (it shrank after opening) or the read failed.
    if (!error_) error_ = n == 0 ? Error(kEndOfFile) : Error::last_os();
    return false;
  }
  return true;
}

float TrackReader::read_sample() {
  if (!buffer_at_least(2)) {
    remaining_ = 0;  // the track ends here
    return 0.0f;
  }
  const std::int16_t v = i16_at(buffer_.get() + begin_);
  begin_ += 2;
  --remaining_;
  return sample_value(v);
}

std::size_t TrackReader::peek_samples(float* out, std::size_t count) {
  if (!buffer_at_least(count * 2)) {
    // The track ends with what could still be read.
    count = std::min<std::size_t>(count, (end_ - begin_) / 2);
    remaining_ = count;
  }
  const std::uint8_t* p = buffer_.get() + begin_;
  for (std::size_t i = 0; i < count; ++i) out[i] = sample_value(i16_at(p + 2 * i));
  return count;
}

void TrackReader::fill(float* out, std::size_t count) {
  if (step_ >= 0.5 && step_ <= 1.0) {
    const auto step_units = static_cast<std::uint64_t>(step_ / kUnit);
    while (count > 0) {
      const std::size_t n = std::min(count, kSpan);
      if (step_units == kOne) {
        fill_span<Stepping::unit>(out, n);
      } else if ((step_units & 1) != 0) {
        fill_span<Stepping::ties>(out, n);
      } else {
        fill_span<Stepping::even>(out, n);
      }
      out += n;
      count -= n;
    }
    return;
  }
  // Other rates (below 24 kHz or above 48 kHz) take the plain loop.
  for (std::size_t i = 0; i < count; ++i) {
    // Once the track has run out, two moves leave prev and next at 0 and further ones change
    // nothing: drop all whole steps at once instead of one per sample a huge rate skips (the
    // mixdown reads the shorter track long past its end). Taking 1 away from a position below
    // 2^53 is exact, so the fraction left is the same either way.
    if (remaining_ == 0 && position_ >= 2.0) {
      prev_ = 0.0f;
      next_ = 0.0f;
      position_ -= std::floor(position_);
    }
    while (position_ >= 1.0) {
      prev_ = next_;
      next_ = remaining_ > 0 ? read_sample() : 0.0f;
      position_ -= 1.0;
    }
    // Interpolated in single precision; only the position is kept in double precision so that
    // it does not drift over hours of audio.
    out[i] = prev_ + (next_ - prev_) * static_cast<float>(position_);
    position_ += step_;
  }
}

// The rule of fill() for steps in [0.5, 1] (24 to 48 kHz), with the samples decoded in bulk
// beforehand and the position kept as an integer, so that the loop has no branch and only a
// short chain of dependent operations per value. Exact, because every position met here is a
// multiple of 2^-53 below 2:
// - a step in [0.5, 1] is a double and therefore a multiple of 2^-53;
// - a sum below 1 lies in [0.5, 1) and is exact;
// - a sum in [1, 2) is rounded to a multiple of 2^-52, to nearest with ties to even;
// - subtracting 1 from a value in [1, 2) is exact.
// Counting in units of 2^-53, the position is an integer below 2^54 whose bit 53 says whether a
// sample is due. Only an odd sum of at least 1 needs rounding: it lies halfway between two
// multiples of 2 units and goes to the one that is a multiple of 4.
// At most one sample is due per value, so n values need at most n samples beyond prev and
// next; they are decoded without being consumed, and the ones actually taken are consumed at
// the end.
template <TrackReader::Stepping kStepping>
void TrackReader::fill_span(float* out, std::size_t n) {
  float in[kSpan + 2];
  in[0] = prev_;
  in[1] = next_;
  const std::size_t have = peek_samples(in + 2, static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_)));
  std::fill(in + 2 + have, in + 2 + n, 0.0f);  // past the end of the track

  auto p = static_cast<std::uint64_t>(position_ / kUnit);
  std::size_t taken = 0;  // in[taken] is prev, in[taken + 1] next
  if constexpr (kStepping == Stepping::unit) {
    // At the output rate the position is 0 when a value is taken and 1 after it: every value is
    // prev itself (the interpolation adds (next - prev) * 0), and one sample is due per value.
    const std::size_t first = p >= kOne ? 1 : 0;
    std::copy(in + first, in + first + n, out);
    taken = first + n - 1;
    p = kOne;
  } else {
    const auto step = static_cast<std::uint64_t>(step_ / kUnit);
    for (std::size_t i = 0; i < n; ++i) {
      taken += static_cast<std::size_t>(p >> kUnitBits);
      p &= kOne - 1;
      const float a = in[taken];
      const float b = in[taken + 1];
      // Below 2^53 the integer converts to the float nearest to it, just as the double it
      // stands for would: the scale is a power of two.
      out[i] = a + (b - a) * (static_cast<float>(static_cast<std::int64_t>(p)) * kUnitF);
      p += step;
      if constexpr (kStepping == Stepping::ties) {
        const std::uint64_t tie = (p >> kUnitBits) & p & 1;
        p += ((p & 2) - 1) & (0 - tie);  // +1 or -1 on a tie, else 0
      }
    }
  }

  const std::size_t consumed = std::min(taken, have);
  begin_ += consumed * 2;
  remaining_ -= consumed;
  prev_ = in[taken];
  next_ = in[taken + 1];
  position_ = static_cast<double>(p) * kUnit;
}

}  // namespace tesk::mix

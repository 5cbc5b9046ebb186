#include "wav/wav_writer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"
#include "wav/wav_format.h"

namespace fs = std::filesystem;

// fsync() is replaced for this test program: it counts calls, remembers which file was
// synced, and fails with the queued errno values before forwarding to the real one.
namespace fsync_hook {
int calls = 0;
std::string last_target;
std::deque<int> faults;
}  // namespace fsync_hook

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn kReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  ++fsync_hook::calls;
  std::error_code ec;
  fsync_hook::last_target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (!fsync_hook::faults.empty()) {
    errno = fsync_hook::faults.front();
    fsync_hook::faults.pop_front();
    return -1;
  }
  return kReal(fd);
}

namespace tesk::wav {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::write_file;

std::uint32_t le32(const std::string& b, std::size_t at) {
  auto u = [&](std::size_t i) { return std::uint32_t{static_cast<std::uint8_t>(b.at(at + i))}; };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

// A file as a WAV reader sees it: the header's fields and every sample after the header.
struct WavFile {
  std::uint32_t riff_size = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t data_size = 0;
  std::vector<std::int16_t> samples;
};

WavFile parse(const std::string& b) {
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 ||
      b.compare(36, 4, "data") != 0 || (b.size() - 44) % 2 != 0) {
    throw std::runtime_error("not a WAV file of ours (" + std::to_string(b.size()) + " bytes)");
  }
  WavFile f{le32(b, 4), le32(b, 24), le32(b, 40), {}};
  for (std::size_t i = 44; i < b.size(); i += 2) {
    f.samples.push_back(
        static_cast<std::int16_t>(static_cast<std::uint8_t>(b[i]) | static_cast<std::uint8_t>(b[i + 1]) << 8));
  }
  return f;
}

// Descriptors of this process that refer to `p`.
int descriptors_open_on(const fs::path& p) {
  const fs::path target = fs::canonical(p);
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == target) ++n;
  }
  return n;
}

WavWriter make_writer(const fs::path& p, std::uint32_t rate = 48000) {
  auto w = WavWriter::create(p, rate);
  if (!w) throw std::runtime_error("create failed: " + w.error().chain());
  return std::move(w).value();
}

// A varied signal, in and out of [-1, 1], so misplaced samples show.
float signal_at(std::size_t i) { return static_cast<float>(static_cast<int>(i * 7919 % 80001) - 40000) / 33000.0f; }

void push_signal(WavWriter& w, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) ASSERT_TRUE(w.push_sample(signal_at(i)).ok()) << i;
}

std::vector<std::int16_t> encoded_signal(std::size_t n) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(encode_sample(signal_at(i)));
  return out;
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsync_hook::calls = 0;
    fsync_hook::faults.clear();
    fsync_hook::last_target.clear();
  }

  testing::TempDir dir_;
  fs::path path_ = dir_.path() / "mic.wav";
};

TEST_F(WavWriterTest, FinalizedFileBytes) {
  WavWriter w = make_writer(path_, 44100);
  for (float v : {1.0f, -1.0f, 0.5f}) ASSERT_TRUE(w.push_sample(v).ok());
  EXPECT_EQ(w.written_samples(), 3u);
  EXPECT_EQ(w.sample_rate(), 44100u);
  ASSERT_TRUE(std::move(w).finalize().ok());

  const std::string expected(
      "RIFF\x2a\x00\x00\x00WAVE"
      "fmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00"
      "data\x06\x00\x00\x00\xff\x7f\x01\x80\xff\x3f",
      50);
  EXPECT_EQ(read_file(path_), expected);
}

TEST_F(WavWriterTest, EmptyFinalizedFileIsTheHeaderAlone) {
  ASSERT_TRUE(make_writer(path_, 48000).finalize().ok());
  const std::string bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(le32(bytes, 4), 36u);
  EXPECT_EQ(le32(bytes, 28), 96000u);
  EXPECT_EQ(le32(bytes, 40), 0u);
}

TEST_F(WavWriterTest, CreateTruncatesAndLeavesMode0600) {
  const std::optional<unsigned> earlier_modes[] = {std::nullopt, 0644, 0666, 0755, 0200};
  for (const auto& earlier : earlier_modes) {
    SCOPED_TRACE(earlier ? std::to_string(*earlier) : "no file");
    fs::remove(path_);
    if (earlier) {
      write_file(path_, std::string(1000, 'x'));
      fs::permissions(path_, static_cast<fs::perms>(*earlier));
    }
    WavWriter w = make_writer(path_);
    EXPECT_EQ(mode_of(path_), 0600u);
    // Read while the writer is open, as after a crash: already a valid, empty WAV.
    WavFile f = parse(read_file(path_));
    EXPECT_EQ(f.data_size, 0u);
    EXPECT_EQ(f.riff_size, 36u);
    EXPECT_TRUE(f.samples.empty());
    ASSERT_TRUE(std::move(w).finalize().ok());
    EXPECT_EQ(fs::file_size(path_), 44u);
    EXPECT_EQ(mode_of(path_), 0600u);
  }
}

TEST_F(WavWriterTest, CheckpointDescribesSamplesSoFarAndAppendingContinuesAfterThem) {
  WavWriter w = make_writer(path_);
  push_signal(w, 0, 3);
  ASSERT_TRUE(w.checkpoint().ok());
  // Read while the writer is open: the checkpoint itself put header and samples on disk.
  WavFile f = parse(read_file(path_));
  EXPECT_EQ(f.riff_size, 36u + 6u);
  EXPECT_EQ(f.data_size, 6u);
  EXPECT_EQ(f.samples, encoded_signal(3));

  push_signal(w, 3, 5);
  ASSERT_TRUE(w.checkpoint().ok());
  f = parse(read_file(path_));
  EXPECT_EQ(f.data_size, 10u);
  EXPECT_EQ(f.samples, encoded_signal(5));  // sample 3 at offset 50, not over the header
  EXPECT_EQ(w.written_samples(), 5u);
}

// Without finalize the header keeps the sizes of its last write and later samples follow.
TEST_F(WavWriterTest, DestroyedWithoutFinalizeKeepsLastCheckpointSizes) {
  struct Case {
    std::optional<std::size_t> checkpoint_at;
    std::size_t total;
  };
  const Case cases[] = {
      {std::nullopt, 10},  // never checkpointed: data size 0
      {0, 4},              // checkpoint before any sample
      {100, 107},
      {40000, 40005},  // checkpoint after the buffer was written out once
      {10, 70000},     // extra samples span buffer writes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    {
      WavWriter w = make_writer(path_);
      const std::size_t at = c.checkpoint_at.value_or(0);
      push_signal(w, 0, at);
      if (c.checkpoint_at) {
        ASSERT_TRUE(w.checkpoint().ok());
      }
      push_signal(w, at, c.total);
    }
    const WavFile f = parse(read_file(path_));
    EXPECT_EQ(f.data_size, 2 * c.checkpoint_at.value_or(0));
    EXPECT_EQ(f.riff_size, 36 + 2 * c.checkpoint_at.value_or(0));
    EXPECT_EQ(f.samples, encoded_signal(c.total));
  }
}

TEST_F(WavWriterTest, SamplesCrossingBufferBoundariesStayInOrder) {
  constexpr std::size_t kFirstFull = (WavWriter::kBufferSize - 44) / 2;  // header + samples fill it
  constexpr std::size_t kTotal = 3 * WavWriter::kBufferSize / 2 + 123;
  WavWriter w = make_writer(path_);
  std::size_t done = 0;
  // Checkpoints with a full buffer, right after it was written out, and mid-buffer.
  for (std::size_t at : {kFirstFull, kFirstFull + 1, std::size_t{50001}, kTotal}) {
    push_signal(w, done, at);
    done = at;
    ASSERT_TRUE(w.checkpoint().ok()) << at;
  }
  ASSERT_TRUE(std::move(w).finalize().ok());
  const WavFile f = parse(read_file(path_));
  EXPECT_EQ(f.data_size, 2 * kTotal);
  EXPECT_EQ(f.samples, encoded_signal(kTotal));
}

// Encoded blocks (the recorder's writer thread) and single samples land in one order, also when
// a block spans several buffer writes.
TEST_F(WavWriterTest, EncodedBlocksAndSingleSamplesInterleave) {
  constexpr std::size_t kTotal = 2 * WavWriter::kBufferSize + 321;
  const std::vector<std::int16_t> expected = encoded_signal(kTotal);
  WavWriter w = make_writer(path_);
  std::size_t done = 0;
  for (std::size_t block : {std::size_t{7}, WavWriter::kBufferSize + 5, std::size_t{0}, std::size_t{1000}}) {
    push_signal(w, done, done + 3);
    done += 3;
    ASSERT_TRUE(w.push_encoded(std::span(expected).subspan(done, block)).ok());
    done += block;
  }
  ASSERT_TRUE(w.push_encoded(std::span(expected).subspan(done)).ok());
  EXPECT_EQ(w.written_samples(), kTotal);
  ASSERT_TRUE(std::move(w).finalize().ok());
  const WavFile f = parse(read_file(path_));
  EXPECT_EQ(f.data_size, 2 * kTotal);
  EXPECT_EQ(f.samples, expected);
}

TEST_F(WavWriterTest, MovesHandOverTheFile) {
  const fs::path other_path = dir_.path() / "system.wav";
  WavWriter first = make_writer(path_);
  push_signal(first, 0, 5);
  WavWriter moved(std::move(first));
  push_signal(moved, 5, 10);

  WavWriter other = make_writer(other_path);
  push_signal(other, 0, 3);
  // The writer assigned over writes out and closes its own file first.
  other = std::move(moved);
  EXPECT_EQ(parse(read_file(other_path)).samples, encoded_signal(3));
  EXPECT_EQ(descriptors_open_on(other_path), 0);

  push_signal(other, 10, 12);
  ASSERT_TRUE(std::move(other).finalize().ok());
  const WavFile f = parse(read_file(path_));
  EXPECT_EQ(f.data_size, 24u);
  EXPECT_EQ(f.samples, encoded_signal(12));
  EXPECT_EQ(descriptors_open_on(path_), 0);
}

TEST_F(WavWriterTest, UnusablePathsAreRefused) {
  struct Case {
    const char* name;
    fs::path path;
    int os_code;  // 0: refused as invalid input
  };
  const Case cases[] = {
      {"NUL byte", dir_.path() / std::string("mic\0.wav", 8), 0},
      {"missing directory", dir_.path() / "missing" / "mic.wav", ENOENT},
      {"a directory", dir_.path(), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = WavWriter::create(c.path, 48000);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().os_code(), c.os_code) << w.error().chain();
    if (c.os_code == 0) {
      EXPECT_EQ(w.error().message(), "file name contained an unexpected NUL byte");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));  // nothing was created, not even "mic"
}

TEST_F(WavWriterTest, FinalizeSyncsAndCheckpointDoesNot) {
  WavWriter w = make_writer(path_);
  push_signal(w, 0, 100);
  ASSERT_TRUE(w.checkpoint().ok());
  EXPECT_EQ(fsync_hook::calls, 0);
  ASSERT_TRUE(std::move(w).finalize().ok());
  EXPECT_EQ(fsync_hook::calls, 1);
  EXPECT_EQ(fsync_hook::last_target, fs::canonical(path_).string());
}

// A sync interrupted by a signal is repeated; any other failure is returned. Either way the
// header is complete and the file closed.
TEST_F(WavWriterTest, FinalizeSyncFailures) {
  struct Case {
    std::vector<int> faults;
    int os_code;  // 0: success
    int calls;
  };
  const Case cases[] = {
      {{EINTR}, 0, 2},
      {{EINTR, EINTR, EINTR}, 0, 4},
      {{EIO}, EIO, 1},
      {{EINTR, ENOSPC}, ENOSPC, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.faults));
    fsync_hook::calls = 0;
    fsync_hook::faults.assign(c.faults.begin(), c.faults.end());
    WavWriter w = make_writer(path_);
    push_signal(w, 0, 7);
    Status s = std::move(w).finalize();
    if (c.os_code == 0) {
      EXPECT_TRUE(s.ok()) << s.error().chain();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().os_code(), c.os_code);
    }
    EXPECT_EQ(fsync_hook::calls, c.calls);
    EXPECT_EQ(descriptors_open_on(path_), 0);
    const WavFile f = parse(read_file(path_));
    EXPECT_EQ(f.data_size, 14u);
    EXPECT_EQ(f.samples, encoded_signal(7));
  }
}

// The first push that needs the full buffer written out: the header is on disk from creation,
// so samples alone fill the buffer.
constexpr std::size_t kFirstFlushingPush = WavWriter::kBufferSize / 2;

TEST_F(WavWriterTest, WriteErrorsSurfaceAndFinalizeStillCloses) {
  testing::FileSizeLimit limit(4096);  // the buffer write stops short, then fails
  WavWriter w = make_writer(path_);
  push_signal(w, 0, kFirstFlushingPush);
  Status s = w.push_sample(0.25f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EFBIG);
  EXPECT_EQ(w.written_samples(), kFirstFlushingPush);  // the failed sample is not counted

  s = w.checkpoint();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EFBIG);

  s = std::move(w).finalize();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().os_code(), EFBIG);
  EXPECT_EQ(fsync_hook::calls, 0);
  EXPECT_EQ(descriptors_open_on(path_), 0);
  EXPECT_EQ(fs::file_size(path_), 4096u);
}

// After a short write and an error, the unwritten rest is still pending: once the file takes
// writes again, nothing is lost and nothing written twice.
TEST_F(WavWriterTest, ShortWriteThenErrorLosesNothing) {
  testing::FileSizeLimit limit(1000);
  WavWriter w = make_writer(path_);
  push_signal(w, 0, kFirstFlushingPush);
  ASSERT_FALSE(w.push_sample(signal_at(kFirstFlushingPush)).ok());
  limit.lift();
  push_signal(w, kFirstFlushingPush, kFirstFlushingPush + 10);
  ASSERT_TRUE(std::move(w).finalize().ok());
  const WavFile f = parse(read_file(path_));
  EXPECT_EQ(f.data_size, 2 * (kFirstFlushingPush + 10));
  EXPECT_EQ(f.samples, encoded_signal(kFirstFlushingPush + 10));
}

// When the disk fills up, the header is made to describe the whole samples that reached the
// file, so what was recorded stays readable; it never claims more than the file holds.
TEST_F(WavWriterTest, AfterAFullDiskTheHeaderDescribesWhatTheFileHolds) {
  struct Case {
    const char* name;
    rlim_t cap;
    bool by_finalize;  // else close_after_error
  };
  const Case cases[] = {
      {"finalize, cap on a sample boundary", 4096, true},
      {"finalize, cap inside a sample", 4097, true},
      {"close after error", 4096, false},
      {"close after error, nothing past the header", 44, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    WavWriter w = make_writer(path_);
    testing::FileSizeLimit full(c.cap);
    push_signal(w, 0, kFirstFlushingPush);
    ASSERT_FALSE(w.push_sample(signal_at(kFirstFlushingPush)).ok());
    if (c.by_finalize) {
      ASSERT_FALSE(std::move(w).finalize().ok());
    } else {
      std::move(w).close_after_error();
    }
    full.lift();
    EXPECT_EQ(descriptors_open_on(path_), 0);
    const std::size_t held = (c.cap - 44) / 2;
    std::string bytes = read_file(path_);
    ASSERT_EQ(bytes.size(), c.cap);
    bytes.resize(44 + 2 * held);  // a byte of an unfinished sample may follow
    const WavFile f = parse(bytes);
    EXPECT_EQ(f.data_size, 2 * held);
    EXPECT_EQ(f.riff_size, 36 + 2 * held);
    EXPECT_EQ(f.samples, encoded_signal(held));
  }
}

}  // namespace
}  // namespace tesk::wav

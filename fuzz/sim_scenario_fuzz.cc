// The text of a simulated hardware scenario (TESK_AUDIO=sim:PATH) as the simulation reads it at
// every catalogue query and stream or tap open.
//
// Checks beyond the sanitizers: an accepted scenario keeps within the limits the simulated
// streams size their buffers by, and every WAV signal path it names is absolute.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/sim/scenario.h"

using namespace tesk::platform::sim;

namespace {

void check_signal(const SignalDef& signal) {
  if (signal.kind == SignalDef::Kind::wav && !signal.wav_path.empty()) FUZZ_CHECK(signal.wav_path.front() == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto scenario = parse_scenario(tesk::fuzz::as_text(data, size), "/scenarios");
  if (!scenario) {
    FUZZ_CHECK(!scenario.error().message().empty());
    return 0;
  }
  for (const DeviceDef& d : scenario->devices) {
    FUZZ_CHECK(d.input_channels <= kMaxChannels);
    FUZZ_CHECK(d.sample_rate >= 1);
    FUZZ_CHECK(d.buffer_frames >= 1 && d.buffer_frames <= kMaxBufferFrames);
    check_signal(d.signal);
  }
  const TapDef& tap = scenario->tap;
  FUZZ_CHECK(tap.channels >= 1 && tap.channels <= kMaxChannels);
  FUZZ_CHECK(tap.sample_rate >= 1);
  FUZZ_CHECK(tap.buffer_frames >= 1 && tap.buffer_frames <= kMaxBufferFrames);
  check_signal(tap.signal);
  return 0;
}

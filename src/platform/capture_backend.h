#pragma once
// What tesk needs from the machine's sound system, in its own terms: the input devices, and
// capture streams from one of them or from what the default output plays.
//
// A backend is chosen once per process (make_capture_backend) and passed to whatever records.
// Every method may be called from any thread and may block while the sound system answers; none
// is called from a capture callback. Failures are values, with the sound system's own reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tesk::platform {

// One input device as the sound system lists it.
struct CaptureDevice {
  std::string name;         // the name people see, unique among the inputs
  bool is_default = false;  // the sound system's current default input
  bool is_virtual = false;  // a loopback, monitor, aggregate or routing device: no microphone behind it

  friend bool operator==(const CaptureDevice&, const CaptureDevice&) = default;
};

// One buffer a capture stream delivers: `frames` frames of `channels` interleaved float samples
// at `sample_rate`. The pointer is valid only during the call.
struct CaptureBuffer {
  const float* samples = nullptr;
  std::size_t frames = 0;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 0;
  // When the first frame was captured, in host-clock nanoseconds (host_clock.h); nothing when
  // the sound system gave no time (the receiver then uses its arrival).
  std::optional<std::int64_t> capture_nanos;
  // Frames were lost or skipped just before this buffer: its time is not the previous
  // buffer's end.
  bool discontinuity = false;
};

// Receives a stream's buffers and its end. Owned by the caller; must outlive the stream.
class CaptureSink {
 public:
  // On the stream's real-time thread, for every buffer: must not allocate, lock, log or block.
  virtual void on_buffer(const CaptureBuffer& buffer) = 0;
  // The stream failed or the sound system ended it (`reason` says which); nothing more is
  // delivered. Called at most once, on any of the backend's threads, possibly the real-time
  // one: the same rules apply, and `reason` is valid only during the call.
  virtual void on_failed(std::string_view reason) = 0;

 protected:
  ~CaptureSink() = default;
};

// An open capture stream, created stopped. Destroying it closes it; no sink call runs once the
// destructor has returned.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Starts delivering buffers.
  virtual Status start() = 0;
  // Stops delivering for good and lets go of what the stream holds in the sound system; returns
  // once no on_buffer call runs. Teardown failures are reported; later calls succeed at once.
  virtual Status stop() = 0;
  // The rate the stream's buffers come at, known from the moment it is open.
  [[nodiscard]] virtual std::uint32_t sample_rate() const = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  // Every input device, in the sound system's order; an error when it cannot be asked.
  virtual Result<std::vector<CaptureDevice>> input_devices() = 0;
  // The name of the default output device (what the system-audio stream records).
  virtual Result<std::string> default_output_name() = 0;
  // A stopped stream from the input device named exactly `name`, delivering what it captures.
  virtual Result<std::unique_ptr<CaptureStream>> open_input(const std::string& name, CaptureSink& sink) = 0;
  // A stopped stream of everything the machine plays (except this process, where the sound
  // system can leave it out), in the output's own channels (the receiver mixes them to mono, so
  // the level does not depend on the sound system's downmix); it follows the default output when
  // that changes.
  virtual Result<std::unique_ptr<CaptureStream>> open_system_audio(CaptureSink& sink) = 0;
  // An error when this backend cannot work whatever the sound server does (a TESK_AUDIO value
  // that names no backend, an invalid simulated scenario, a backend module that cannot be
  // loaded): the reason is shown as it is, where a failing device list is shown as a sound
  // server out of reach.
  virtual Status usable() { return {}; }
};

}  // namespace tesk::platform

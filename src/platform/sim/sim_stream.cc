#include "platform/sim/sim_stream.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/host_clock.h"
#include "platform/sim/buffer_schedule.h"
#include "platform/sim/sample_encoding.h"
#include "platform/sim/sim_record.h"
#include "platform/sim/sim_thread.h"

namespace tesk::platform::sim {
namespace {

constexpr std::string_view kDisconnected = "device disconnected";

class SimInputStream final : public InputStream {
 public:
  SimInputStream(const DeviceDef& device, SignalCursor signal, InputDataCallback on_data, InputErrorCallback on_error)
      : device_(device),
        encode_(frame_encoder(device.format)),
        signal_(std::move(signal)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)),
        // The delivery buffers exist before any delivery, so the thread never allocates.
        mono_(device.buffer_frames),
        bytes_(std::size_t{device.buffer_frames} * device.input_channels * sample_format_bytes(device.format)) {}

  ~SimInputStream() override { (void)pause(); }

  Status play() override {
    std::lock_guard lock(control_);
    if (device_.start_error) return Error(*device_.start_error);
    // A disconnected device stays gone for this stream.
    if (disconnected_.load()) return Error(std::string(kDisconnected));
    if (!thread_) thread_ = std::make_unique<SimThread>([this](SimThread& t) { run(t); });
    return {};
  }

  Status pause() override {
    std::lock_guard lock(control_);
    thread_.reset();  // joins: no callback runs once this returns
    return {};
  }

 private:
  // The delivery thread's body: one timeline from a fresh start, until paused or disconnected.
  void run(SimThread& thread) {
    const BufferSchedule schedule{host_time_now(), device_.sample_rate, device_.buffer_frames};
    std::optional<std::uint64_t> disconnect_at;
    if (device_.error_after_nanos) disconnect_at = schedule.start_nanos + *device_.error_after_nanos;

    const bool disconnected = run_schedule(thread, schedule, signal_.delivers(), disconnect_at,
                                           [&](std::uint64_t k) { deliver(schedule, k); });
    if (!disconnected) return;
    disconnected_.store(true);
    if (on_error_) {
      CallbackScope scope;
      on_error_(kDisconnected);
    }
    thread.wait_for_stop();
  }

  void deliver(const BufferSchedule& schedule, std::uint64_t k) {
    signal_.fill(mono_.data(), mono_.size());
    encode_(mono_.data(), mono_.size(), device_.input_channels, bytes_.data());
    InputBuffer buffer;
    buffer.data = bytes_.data();
    buffer.total_samples = std::size_t{device_.buffer_frames} * device_.input_channels;
    buffer.format = device_.format;
    if (device_.timestamps) buffer.capture_nanos = static_cast<std::int64_t>(schedule.first_frame_nanos(k));
    if (on_data_) {
      CallbackScope scope;
      on_data_(buffer);
    }
  }

  const DeviceDef device_;
  const FrameEncoder encode_;
  // Used only by the delivery thread while it runs; play/pause hand it over by start and join.
  SignalCursor signal_;
  InputDataCallback on_data_;
  InputErrorCallback on_error_;
  std::vector<double> mono_;
  std::vector<std::byte> bytes_;

  std::atomic<bool> disconnected_{false};
  std::mutex control_;  // serialises play, pause and destruction; never taken by the thread
  std::unique_ptr<SimThread> thread_;
};

}  // namespace

std::unique_ptr<InputStream> make_sim_stream(const DeviceDef& device, SignalCursor signal, InputDataCallback on_data,
                                             InputErrorCallback on_error) {
  return std::make_unique<SimInputStream>(device, std::move(signal), std::move(on_data), std::move(on_error));
}

}  // namespace tesk::platform::sim

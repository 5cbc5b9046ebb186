/*
 * Simulates a device driving an I/O proc: a thread follows a buffer schedule and, for each buffer,
 * renders a mono signal, copies it to the channels in the tap's layout and calls the proc with
 * timestamps. Sample storage and buffer list are reused, so the next delivery overwrites what the
 * proc received. Tap settings can null the data or invalidate the host time from a given moment.
 */
#include "platform/sim/io_proc_runner.h"

#include "platform/host_clock.h"
#include "platform/sim/sim_record.h"

namespace tesk::platform::sim {

// list_ keeps a raw pointer into buffers_, so buffers_ must be constructed first and not resized
// afterwards.
IoProcRunner::IoProcRunner(const IoProcSetup& setup, SignalCursor signal)
    : device_(setup.device),
      proc_(setup.proc),
      client_data_(setup.client_data),
      sample_rate_(setup.tap->sample_rate),
      channels_(setup.tap->channels),
      buffer_frames_(setup.tap->buffer_frames),
      non_interleaved_(setup.tap->non_interleaved),
      invalid_host_time_after_nanos_(setup.tap->invalid_host_time_after_nanos),
      null_buffer_after_nanos_(setup.tap->null_buffer_after_nanos),
      signal_(std::move(signal)),
      mono_(buffer_frames_),
      samples_(std::size_t{buffer_frames_} * channels_),
      buffers_(non_interleaved_ ? channels_ : 1),
      list_{static_cast<std::uint32_t>(buffers_.size()), buffers_.data()},
      thread_([this](SimThread& t) { run(t); }) {}

void IoProcRunner::run(SimThread& thread) {
  const BufferSchedule schedule{host_time_now(), sample_rate_, buffer_frames_};
  run_schedule(thread, schedule, signal_.delivers(), std::nullopt, [&](std::uint64_t k) { deliver(schedule, k); });
}

void IoProcRunner::deliver(const BufferSchedule& schedule, std::uint64_t k) {
  const std::size_t frames = buffer_frames_;
  signal_.fill(mono_.data(), frames);
  // With 2 channels of 480 frames, channel 1 starts at sample 480 when non-interleaved;
  // interleaved, its frame 3 is sample 7.
  if (non_interleaved_) {
    for (std::size_t c = 0; c < channels_; ++c) {
      for (std::size_t i = 0; i < frames; ++i) samples_[c * frames + i] = static_cast<float>(mono_[i]);
    }
  } else {
    for (std::size_t i = 0; i < frames; ++i) {
      for (std::size_t c = 0; c < channels_; ++c) samples_[i * channels_ + c] = static_cast<float>(mono_[i]);
    }
  }

  // Faults that begin a given time after the start apply to every buffer delivered from then on.
  const std::uint64_t due = schedule.due_nanos(k);
  // Measured to the buffer's end: with 480 frames at 48000 Hz, buffer 0 has 10 ms here, so a fault
  // set at 10 ms already hits it.
  const std::uint64_t since_start = due - schedule.start_nanos;
  const bool null_data = null_buffer_after_nanos_ && since_start >= *null_buffer_after_nanos_;
  const bool host_time_valid = !(invalid_host_time_after_nanos_ && since_start >= *invalid_host_time_after_nanos_);

  // Null data keeps the full byte size, so a proc can't detect it by size.
  if (non_interleaved_) {
    for (std::size_t c = 0; c < channels_; ++c) {
      buffers_[c] = AudioBuffer{1, static_cast<std::uint32_t>(frames * sizeof(float)),
                                null_data ? nullptr : &samples_[c * frames]};
    }
  } else {
    buffers_[0] = AudioBuffer{channels_, static_cast<std::uint32_t>(frames * channels_ * sizeof(float)),
                              null_data ? nullptr : samples_.data()};
  }

  const double first_frame = static_cast<double>(schedule.first_frame(k));
  AudioTimeStamp input_time;
  input_time.mSampleTime = first_frame;
  input_time.mFlags = kAudioTimeStampSampleTimeValid;
  // Without the flag, mHostTime is not set, so readers must check mFlags first.
  if (host_time_valid) {
    input_time.mHostTime = nanos_to_host_time(schedule.first_frame_nanos(k));
    input_time.mFlags |= kAudioTimeStampHostTimeValid;
  }
  // The sample time is the buffer's end, but the host time is read from the clock, so late
  // delivery shows.
  AudioTimeStamp now;
  now.mSampleTime = first_frame + static_cast<double>(frames);
  now.mHostTime = host_time_now();
  now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
  const AudioTimeStamp output_time = now;
  AudioBufferList output{0, nullptr};

  CallbackScope scope;
  proc_(device_, &now, &list_, &input_time, &output, &output_time, client_data_);
}

}  // namespace tesk::platform::sim

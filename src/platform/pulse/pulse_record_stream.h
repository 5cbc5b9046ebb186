#pragma once
// One record stream from a source, handing each captured buffer, with the capture time of its
// first frame, to a RecordSink. Microphones and the system-audio tap are both built on it.
//
// Everything here runs with the loop lock held: the methods are called under LoopLock and the
// sink is called back on the loop thread, which holds it. So once a method holding the lock has
// changed the stream (paused, moved, destroyed), no callback from before the change is running.

#include <pulse/channelmap.h>
#include <pulse/context.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/pulse/capture_clock.h"
#include "platform/pulse/pulse_loop.h"

namespace tesk::platform::pulse {

// Receives a record stream's audio and its failure. Called on the loop thread.
class RecordSink {
 public:
  // `bytes` of samples in the stream's format (whole frames); the first was captured at
  // `first_frame_nanos` on the host clock. `discontinuity`: frames were skipped (a hole in the
  // stream) or the timing restarted (a move, a resume) since the last call. Must not allocate,
  // lock or block.
  virtual void on_record(const void* data, std::size_t bytes, std::int64_t first_frame_nanos, bool discontinuity) = 0;
  // The stream failed or the server ended it; called at most once, never after a close by us.
  virtual void on_record_failed(std::string_view reason) = 0;

 protected:
  ~RecordSink() = default;
};

struct RecordOptions {
  std::string source;  // the server's name of the source
  pa_sample_spec sample_format{};
  pa_channel_map map{};
  std::string media_name;  // what the server's mixer shows for the stream
  // false: the stream stays on `source` and its disappearance is a failure. true: the owner may
  // move it with move_to() (the server is allowed to move it too; buffers recorded anywhere but
  // the wanted source are held back).
  bool movable = false;
};

class RecordStream {
 public:
  // Creates a paused stream and waits until the server has accepted it. Lock held.
  static Result<std::unique_ptr<RecordStream>> open(Loop& loop, pa_context* context, RecordOptions options,
                                                    RecordSink& sink);
  // Lock held. Disconnects; no sink call runs after it.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Lock held. Starts or pauses delivery and waits for the server's answer. When pausing,
  // delivery stops at once, before the answer.
  Status set_running(bool running);

  // Lock held, may run on the loop thread (does not wait). Moves a movable stream to `source`.
  void move_to(pa_context* context, const std::string& source);
  // The source the owner wants the stream on.
  [[nodiscard]] const std::string& wanted_source() const { return options_.source; }
  [[nodiscard]] bool alive() const;

 private:
  RecordStream(Loop& loop, pa_context* context, RecordOptions options, RecordSink& sink);
  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_moved(pa_stream* stream, void* self);
  static void on_timing(pa_stream* stream, int success, void* self);
  // Forgets the capture times: the frames that follow resume at another moment or source.
  void restart_clock();
  // Asks the server for its write position now and then (at most one question at a time).
  void ask_timing(std::int64_t now_nanos);
  void check_source();
  // Hands `frames` frames starting at stream position `first` to the sink, with capture times.
  void deliver(const std::byte* data, std::uint64_t first, std::size_t frames);

  Loop& loop_;
  ContextRef context_;
  RecordOptions options_;
  RecordSink& sink_;
  StreamRef stream_;
  const std::size_t frame_bytes_;
  std::uint64_t frames_ = 0;  // position in the stream: every frame peeked so far, holes included
  CaptureClock clock_;
  std::uint32_t clock_generation_ = 0;   // bumped by restart_clock
  std::uint32_t timing_generation_ = 0;  // the generation the pending question was asked in
  std::int64_t next_timing_nanos_ = 0;
  bool server_timed_ = false;   // the clock has the server's answers since restart_clock
  OperationPtr timing_;         // the last question; cancelled when the stream goes
  bool opened_ = false;         // the server accepted the stream
  bool running_ = false;        // uncorked by the owner
  bool on_wanted_ = true;       // recording from options_.source
  bool failed_ = false;         // the failure was reported
  bool discontinuity_ = false;  // to be told with the next delivery
};

// The reason given to a sink for a failed stream, from the context's error code.
std::string stream_failure_text(int pa_error);

}  // namespace tesk::platform::pulse

#pragma once
// The recorder runs one recording from start to finish on its own thread, "tesk-recorder".
// The core creates the folder, calls start() and from then on talks to the recorder only through
// the returned handle (commands in) and the event sink it passed in (events out: Started, Levels,
// MicChanged, Warning, and exactly one of Finished, StartCancelled or Failed at the end).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/error.h"
#include "mix/mixdown.h"
#include "platform/capture_backend.h"
#include "recorder/disk_writer.h"
#include "recorder/event_sink.h"
#include "recorder/start_gate.h"

namespace tesk::recorder {

struct StartParams {
  std::filesystem::path folder;    // already created by the core
  std::optional<std::string> mic;  // absent: automatic choice
  bool mixed_file = true;          // build mixed.m4a at stop
};

// Commands to a running recorder.
struct SwitchMic {
  std::optional<std::string> mic;  // absent: back to the automatic choice
};
struct Stop {};
using RecorderCommand = std::variant<SwitchMic, Stop>;
using CommandQueue = Channel<RecorderCommand>;

// What a test may change; the product uses the defaults.
struct RecorderOptions {
  // How often the captures are drained, at most and at least (drain_pace.h): as seldom as the
  // buffers' size allows, since each drain is a wake-up and one that finds the queues nearly
  // empty costs as much as one that finds them full. The shortest suits buffers of 2 ms and
  // less. The longest bounds what arrives before the pace can follow buffers that suddenly
  // shrink (a call app starting low-latency playback makes the server hand the monitor on in
  // pieces of a few milliseconds): 50 ms of pieces down to 1.6 ms long fit the system-audio
  // ring.
  std::chrono::milliseconds drain = std::chrono::milliseconds(20);
  std::chrono::milliseconds drain_longest = std::chrono::milliseconds(50);
  // How long a stop keeps draining for the audio captured before it that the sound server still
  // holds: PulseAudio hands a 40 ms fragment on once it is full, PipeWire a cycle later, and
  // both far later on a busy machine. A track whose stream delivers nothing more costs no more.
  std::chrono::milliseconds stop_tail = std::chrono::milliseconds(1000);
  std::chrono::milliseconds probe = std::chrono::milliseconds(1500);            // microphone signal check
  std::chrono::milliseconds low_level_after = std::chrono::milliseconds(8000);  // silent-microphone warning
  mix::MixOptions mix;                                                          // the combined file at stop
  DiskWriterOptions disk;                                                       // the files while recording
};

// The core's side of a recording. Dropping it without stop() closes the command queue, which
// the recorder treats as Stop (the recording is finalized), and waits for the thread.
class RecorderHandle {
 public:
  RecorderHandle(RecorderHandle&&) noexcept = default;
  RecorderHandle& operator=(RecorderHandle&&) noexcept;
  ~RecorderHandle();

  const std::filesystem::path& folder() const { return folder_; }

  // Queues a microphone switch; ignored once the recorder has ended.
  void switch_mic(std::optional<std::string> mic);
  // Queues Stop; ignored once the recorder has ended.
  void stop();
  // Cancels the start unless the recording has already begun, and queues Stop. True when the
  // start was cancelled (the recorder ends with StartCancelled once it notices, leaving no folder);
  // false when the recording had begun: then this is a stop, and the recording is finalized and
  // kept (Finished, or Failed with its files kept).
  bool cancel_start();
  // Waits for the recorder thread to end, then closes the command queue.
  void join() &&;
  // Waits for the recorder thread to end until `deadline`; true when it ended. Otherwise the
  // thread is abandoned (detached) where it is, stuck in a device call, and false is returned:
  // only for a process about to exit, and only for a start that was cancelled.
  bool join_until(std::chrono::steady_clock::time_point deadline) &&;

 private:
  friend RecorderHandle start(std::shared_ptr<platform::CaptureBackend> hardware, StartParams params,
                              std::shared_ptr<EventSink> events, RecorderOptions options);
  RecorderHandle(std::filesystem::path folder, CommandQueue::Sender commands, std::shared_ptr<StartGate> gate,
                 std::thread thread)
      : folder_(std::move(folder)),
        commands_(std::move(commands)),
        gate_(std::move(gate)),
        thread_(std::move(thread)) {}
  void finish();

  std::filesystem::path folder_;
  std::optional<CommandQueue::Sender> commands_;
  std::shared_ptr<StartGate> gate_;
  std::thread thread_;
};

// Spawns the recorder thread for one recording on `hardware`. The thread shares ownership of the
// backend and of `events`: a thread abandoned by join_until() may still be inside a device call
// when its caller is gone, so both must stay alive for as long as the thread runs.
RecorderHandle start(std::shared_ptr<platform::CaptureBackend> hardware, StartParams params,
                     std::shared_ptr<EventSink> events, RecorderOptions options = {});

// The recording's id in log events: the folder's last component, lossily UTF-8; empty if none.
std::string recording_id(const std::filesystem::path& folder);

// Records a failure in the folder: with audio in either track, the metadata gets status
// "failed" and the warning "failed: <message>"; without, the folder and the files made for the
// recording are removed (a folder holding anything else stays). Never fails.
void mark_failed(const std::filesystem::path& folder, const std::string& message);

// What a user is told of a recording's failure: a full disk (anywhere in the error's causes) in
// words, naming `folder`; any other error's own message.
std::string failure_message(const Error& error, const std::filesystem::path& folder);

}  // namespace tesk::recorder

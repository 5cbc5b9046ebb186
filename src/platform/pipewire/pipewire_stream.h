#pragma once
// One capture stream: a pw_stream linked to a node (a microphone, or a sink's monitor), handing
// each buffer with its capture time (graph_clock.h) to a CaptureSink.
//
// The audio is handed on from the context's data thread in the stream's process callback, which
// runs outside the loop lock, allocates nothing, takes no lock and never blocks: it stamps the
// buffer from the graph's clock and calls the sink. Everything else (open, start, stop, the
// stream's state and the graph's changes) runs under the loop lock. A stop first shuts the
// delivery off and waits until no process callback is inside the sink, so once it returns the
// sink hears nothing more.

#include <pipewire/stream.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_backend.h"
#include "platform/pipewire/graph_clock.h"
#include "platform/pipewire/pipewire_core.h"
#include "platform/pipewire/pipewire_loop.h"

namespace tesk::platform::pipewire {

struct StreamOptions {
  // The node to record by its node.name; empty: whatever the session manager links the stream to
  // (with `monitor`, the default sink's monitor, followed when the default changes).
  std::string target;
  std::uint32_t target_id = 0;  // the target's global id; its removal fails the stream
  bool monitor = false;         // record a sink's monitor rather than a source
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::vector<std::uint32_t> positions;  // SPA channel ids; empty: unpositioned
  std::string media_name;                // what a mixer shows for the stream
  std::string node_name;                 // the stream's own node.name
  // The reason given when the target leaves the graph.
  std::string removed_reason = "the device was removed";
};

class PipeWireStream final : public CaptureStream, private CoreWatcher {
 public:
  // Creates the stream, inactive, and waits until the server has accepted it. Lock held.
  static Result<std::unique_ptr<PipeWireStream>> open(std::shared_ptr<Loop> loop, std::shared_ptr<Core> core,
                                                      CaptureSink& sink, StreamOptions options);
  ~PipeWireStream() override;
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  Status start() override;
  Status stop() override;
  [[nodiscard]] std::uint32_t sample_rate() const override { return options_.rate; }

 private:
  // More buffers than this waiting in one cycle are dropped (a stalled data thread catching up).
  static constexpr std::size_t kMaxBuffersPerCycle = 8;

  PipeWireStream(std::shared_ptr<Loop> loop, std::shared_ptr<Core> core, CaptureSink& sink, StreamOptions options);

  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_process(void* self);
  void on_node_removed(std::uint32_t id) override;
  void on_core_lost() override;

  // Data thread: stamps and hands on the buffers in hand.
  void deliver(pw_buffer* const* buffers, std::size_t count);
  // Shuts delivery off and waits until no process callback is inside the sink.
  void silence();
  // Loop thread, lock held: reports the failure once, after silencing the stream.
  void fail(std::string_view reason);
  // Lock held: destroys the pw_stream and lets go of the connection; no sink call follows.
  Status close();

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Core> core_;  // null once closed
  CaptureSink& sink_;
  const StreamOptions options_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};

  // Lock held.
  bool opened_ = false;  // the server accepted the stream
  bool failed_ = false;  // the failure was reported
  bool closed_ = false;
  std::array<char, 256> failure_text_{};  // a failure's reason, formatted without allocating

  // Shared with the data thread.
  std::atomic<bool> delivering_{false};
  std::atomic<int> in_process_{0};
  // Data thread only.
  GraphTimeline timeline_;
};

}  // namespace tesk::platform::pipewire

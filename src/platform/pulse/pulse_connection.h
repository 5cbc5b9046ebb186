#pragma once
// The backend's one connection to the sound server: a context on the threaded main loop,
// connected on first use and replaced by a fresh one on a later use once the server went away.

#include <pulse/context.h>
#include <pulse/subscribe.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/pulse/pulse_loop.h"

namespace tesk::platform::pulse {

class Connection {
 public:
  // Called on the loop thread, lock held, when a sink or the server's defaults change.
  using ChangeHandler = std::function<void(pa_context*, pa_subscription_event_type_t)>;

  // `server`: a server address ("unix:/path", "tcp:host"); nothing for libpulse's own lookup
  // (PULSE_SERVER, client.conf, the user's runtime socket). The server is never spawned.
  explicit Connection(std::optional<std::string> server, ChangeHandler on_change);
  ~Connection();  // calls shutdown()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The main loop, started on first use.
  Result<std::shared_ptr<Loop>> loop();
  // The main loop if it was started, else null.
  std::shared_ptr<Loop> existing_loop();

  // With `loop`'s lock held: a reference to the connected context, connecting first when there
  // is no usable one. Waits at most kServerTimeout; errors read "could not connect to
  // PulseAudio: <reason>".
  Result<ContextRef> connect(Loop& loop);

  // Disconnects; no change handler runs once it has returned. Not under the loop lock.
  void shutdown();

 private:
  struct ContextDisconnect {
    void operator()(pa_context* context) const;
  };
  using ContextPtr = std::unique_ptr<pa_context, ContextDisconnect>;

  Status start_context(Loop& loop);
  static void on_state(pa_context* context, void* self);
  static void on_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* self);

  const std::optional<std::string> server_;
  const ChangeHandler on_change_;

  std::mutex loop_mutex_;  // guards the creation of loop_
  std::shared_ptr<Loop> loop_;
  ContextPtr context_;  // guarded by the loop lock
};

}  // namespace tesk::platform::pulse

#pragma once
// The PulseAudio threaded main loop and the owning wrappers around libpulse handles.
//
// Every libpulse call and every callback runs with the loop's lock held: callbacks run on the
// loop's own thread, which holds it; other threads take it with LoopLock. Waiting for the server
// (pa_threaded_mainloop_wait) releases the lock while asleep, so state read before a wait may
// have changed after it. Every wait is bounded: a server that stops answering turns into an error.

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace tesk::platform::pulse {

// How long a call waits for the server before giving up.
inline constexpr std::chrono::milliseconds kServerTimeout{3000};

// The main loop and its thread. Shared by the backend and every open stream so it outlives them.
class Loop {
 public:
  // Creates and starts the loop thread.
  static Result<std::shared_ptr<Loop>> start();
  ~Loop();  // stops the thread; must not run on it
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  pa_threaded_mainloop* get() const { return loop_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  // Wakes every thread waiting in wait_until (from a callback, with the lock held).
  void signal() const { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits, lock held, until `done()` is true or `timeout` has passed; true when `done()` holds.
  // Callbacks that may make `done()` true must call signal().
  template <class Done>
  bool wait_until(Done&& done, std::chrono::milliseconds timeout = kServerTimeout);

 private:
  explicit Loop(pa_threaded_mainloop* loop) : loop_(loop) {}
  pa_threaded_mainloop* loop_;
};

// Holds the loop's lock for its scope. Never taken on the loop thread.
class LoopLock {
 public:
  explicit LoopLock(const Loop& loop) : loop_(loop.get()) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A timer on the loop that wakes the waiters once `timeout` has passed. Lock held throughout.
class Deadline {
 public:
  Deadline(const Loop& loop, std::chrono::milliseconds timeout);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return expired_; }

 private:
  static void fire(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);

  const Loop& loop_;
  pa_time_event* event_ = nullptr;
  bool expired_ = false;
};

template <class Done>
bool Loop::wait_until(Done&& done, std::chrono::milliseconds timeout) {
  const Deadline deadline(*this, timeout);
  while (!done()) {
    if (deadline.expired()) return false;
    pa_threaded_mainloop_wait(loop_);
  }
  return true;
}

// ---- owning handles (destroy with the loop lock held) ----

struct OperationUnref {
  void operator()(pa_operation* op) const { pa_operation_unref(op); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

struct ProplistFree {
  void operator()(pa_proplist* list) const { pa_proplist_free(list); }
};
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;

// One reference to a context; the holder keeps the object (not the connection) alive.
struct ContextUnref {
  void operator()(pa_context* context) const { pa_context_unref(context); }
};
using ContextRef = std::unique_ptr<pa_context, ContextUnref>;
inline ContextRef share(pa_context* context) { return ContextRef(pa_context_ref(context)); }

struct StreamUnref {
  void operator()(pa_stream* stream) const { pa_stream_unref(stream); }
};
using StreamRef = std::unique_ptr<pa_stream, StreamUnref>;

// Waits, lock held, for `op` to finish. A started operation that does not finish in time is
// cancelled, so its callback can no longer run. False when it did not complete (timeout,
// cancellation because the connection died, or a null `op`, which libpulse returns on refusal).
bool wait_operation(Loop& loop, OperationPtr op, std::chrono::milliseconds timeout = kServerTimeout);

// The text of the context's last error, "unknown error" without a context.
std::string context_error_text(pa_context* context);

}  // namespace tesk::platform::pulse

#pragma once
// The PipeWire thread loop with the client context on it, and the lock every libpipewire call
// and callback of the backend runs under.
//
// Callbacks of the registry, the metadata and the streams' state run on the loop's thread, which
// holds the lock; other threads take it with LoopLock. Waiting for the server releases the lock
// while asleep, so state read before a wait may have changed after it. Every wait is bounded:
// a server that stops answering turns into an error. The streams' audio is handed on from the
// context's data thread, outside this lock (pipewire_stream.h).

#include <pipewire/context.h>
#include <pipewire/thread-loop.h>

#include <chrono>
#include <memory>

#include "base/error.h"

namespace tesk::platform::pipewire {

// How long a call waits for the server before giving up.
inline constexpr std::chrono::milliseconds kServerTimeout{3000};

// The loop, its thread and the context. Shared by the backend, its connections and every open
// stream, so it outlives them all.
class Loop {
 public:
  // Initialises libpipewire (once per process), creates the context and starts the thread.
  static Result<std::shared_ptr<Loop>> start();
  ~Loop();  // stops the thread; must not run on it
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  [[nodiscard]] pw_thread_loop* get() const { return loop_; }
  [[nodiscard]] pw_context* context() const { return context_; }
  // Wakes every thread waiting in wait_until (from a callback, with the lock held).
  void signal() const { pw_thread_loop_signal(loop_, false); }

  // Waits, lock held, until `done()` is true or `timeout` has passed; true when `done()` holds.
  // Callbacks that may make `done()` true must call signal().
  template <class Done>
  bool wait_until(Done&& done, std::chrono::milliseconds timeout = kServerTimeout);

 private:
  Loop(pw_thread_loop* loop, pw_context* context) : loop_(loop), context_(context) {}
  pw_thread_loop* loop_;
  pw_context* context_;
};

// Holds the loop's lock for its scope. Never taken on the loop thread.
class LoopLock {
 public:
  explicit LoopLock(const Loop& loop) : loop_(loop.get()) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

template <class Done>
bool Loop::wait_until(Done&& done, std::chrono::milliseconds timeout) {
  timespec deadline{};
  pw_thread_loop_get_time(loop_, &deadline, std::chrono::nanoseconds(timeout).count());
  while (!done()) {
    if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) return done();
  }
  return true;
}

}  // namespace tesk::platform::pipewire

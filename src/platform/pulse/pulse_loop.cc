/*
 * Starts and stops the threaded libpulse main loop and puts a time limit on waits for the server.
 * A waiter sleeps until a callback signals the loop, then checks its condition again; Deadline
 * supplies that signal when nothing else does. wait_operation adds a signal on each state change
 * of the operation.
 */
#include "platform/pulse/pulse_loop.h"

#include <pulse/error.h>
#include <pulse/timeval.h>

namespace tesk::platform::pulse {

Result<std::shared_ptr<Loop>> Loop::start() {
  pa_threaded_mainloop* raw = pa_threaded_mainloop_new();
  if (raw == nullptr) return Error("could not create the PulseAudio main loop");
  pa_threaded_mainloop_set_name(raw, "tesk-pulse");
  if (pa_threaded_mainloop_start(raw) < 0) {
    // No Loop owns the handle yet, so it is freed by hand.
    pa_threaded_mainloop_free(raw);
    return Error("could not start the PulseAudio main loop thread");
  }
  return std::shared_ptr<Loop>(new Loop(raw));
}

Loop::~Loop() {
  // Stopping from the loop's own thread would wait for itself; leaking is the lesser harm.
  if (pa_threaded_mainloop_in_thread(loop_)) return;
  // Stopping joins the loop thread, so the caller must not hold the loop lock here.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

Deadline::Deadline(const Loop& loop, std::chrono::milliseconds timeout) : loop_(loop) {
  // Wall-clock time is all the loop API offers without a context; a bound is all that is needed.
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(std::chrono::microseconds(timeout).count()));
  event_ = loop_.api()->time_new(loop_.api(), &when, &Deadline::fire, this);
  // Without a timer nothing might wake the waiter, so the deadline counts as already passed.
  if (event_ == nullptr) expired_ = true;
}

Deadline::~Deadline() {
  if (event_ != nullptr) loop_.api()->time_free(event_);
}

void Deadline::fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* deadline = static_cast<Deadline*>(self);
  deadline->expired_ = true;
  deadline->loop_.signal();
}

bool wait_operation(Loop& loop, OperationPtr op, std::chrono::milliseconds timeout) {
  if (!op) return false;
  pa_operation_set_state_callback(
      op.get(), [](pa_operation*, void* loop_ptr) { static_cast<Loop*>(loop_ptr)->signal(); }, &loop);
  const bool finished =
      loop.wait_until([&op] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; }, timeout);
  if (!finished) pa_operation_cancel(op.get());
  pa_operation_set_state_callback(op.get(), nullptr, nullptr);
  // An operation cancelled by a lost connection also leaves the running state, so finishing alone
  // does not mean success.
  return finished && pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
}

std::string context_error_text(pa_context* context) {
  if (context == nullptr) return "unknown error";
  return pa_strerror(pa_context_errno(context));
}

}  // namespace tesk::platform::pulse

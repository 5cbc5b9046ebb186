/*
 * Keeps one PulseAudio context on one threaded main loop and hands out references to it. A caller
 * gets the loop from loop(), locks it, then calls connect(), which starts a context or waits for
 * one until it is ready or fails. State changes arrive on the loop thread and wake those waiting;
 * sink and server events go on to the owner's handler. The loop lock guards the context, and a
 * separate mutex guards the loop's creation.
 */
#include "platform/pulse/pulse_connection.h"

#include <utility>

namespace tesk::platform::pulse {
namespace {

constexpr std::string_view kConnectError = "could not connect to PulseAudio: ";

Error connect_error(const std::string& reason) { return Error(std::string(kConnectError) + reason); }

}  // namespace

void Connection::ContextDisconnect::operator()(pa_context* context) const {
  // Callbacks go first, because disconnecting changes the state and would otherwise call back into
  // the Connection.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
}

Connection::Connection(std::optional<std::string> server, ChangeHandler on_change)
    : server_(std::move(server)), on_change_(std::move(on_change)) {}

Connection::~Connection() { shutdown(); }

Result<std::shared_ptr<Loop>> Connection::loop() {
  const std::lock_guard guard(loop_mutex_);
  // A failed start leaves loop_ null, so the next call tries again.
  if (!loop_) {
    auto started = Loop::start();
    if (!started) return started.error();
    loop_ = std::move(started).value();
  }
  return loop_;
}

std::shared_ptr<Loop> Connection::existing_loop() {
  const std::lock_guard guard(loop_mutex_);
  return loop_;
}

// Needs the loop lock, and must not run on the loop thread, which it waits for. Waiting releases
// the lock, so another thread may replace the context; each round reads context_ again.
Result<ContextRef> Connection::connect(Loop& loop) {
  // Each call makes at most one attempt of its own; meanwhile it may wait on one another
  // thread started.
  bool attempted = false;
  const Deadline deadline(loop, kServerTimeout);
  for (;;) {
    if (context_) {
      const pa_context_state_t state = pa_context_get_state(context_.get());
      if (state == PA_CONTEXT_READY) return share(context_.get());
      if (!PA_CONTEXT_IS_GOOD(state)) {
        // A dead context from earlier is dropped and replaced once; if that attempt fails too, its
        // error is returned.
        if (attempted) return connect_error(context_error_text(context_.get()));
        context_.reset();
      }
    }
    if (!context_) {
      attempted = true;
      if (auto started = start_context(loop); !started) return started.error();
      continue;
    }
    // The unfinished context stays, so a later call can pick it up.
    if (deadline.expired()) return connect_error("the server did not answer in time");
    pa_threaded_mainloop_wait(loop.get());
  }
}

void Connection::shutdown() {
  const std::shared_ptr<Loop> loop = existing_loop();
  if (!loop) return;
  const LoopLock lock(*loop);
  context_.reset();
}

Status Connection::start_context(Loop& loop) {
  const ProplistPtr properties(pa_proplist_new());
  pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "tesk");
  pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ID, "tesk");
  pa_context* raw = pa_context_new_with_proplist(loop.api(), "tesk", properties.get());
  if (raw == nullptr) return connect_error("could not create a client context");
  context_.reset(raw);
  pa_context_set_state_callback(raw, &Connection::on_state, this);
  // No autospawn: a machine without a sound server answers at once instead of starting one.
  if (pa_context_connect(raw, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The reason is read before the reset releases the context.
    Error error = connect_error(context_error_text(raw));
    context_.reset();
    return error;
  }
  return {};
}

void Connection::on_state(pa_context* context, void* self) {
  auto* connection = static_cast<Connection*>(self);
  if (pa_context_get_state(context) == PA_CONTEXT_READY) {
    pa_context_set_subscribe_callback(context, &Connection::on_event, connection);
    const OperationPtr subscribed(pa_context_subscribe(
        context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
        nullptr));
  }
  // Wakes connect() on failure as well as on success.
  pa_threaded_mainloop_signal(connection->loop_->get(), 0);
}

void Connection::on_event(pa_context* context, pa_subscription_event_type_t event, std::uint32_t, void* self) {
  const auto* connection = static_cast<Connection*>(self);
  if (connection->on_change_) connection->on_change_(context, event);
}

}  // namespace tesk::platform::pulse

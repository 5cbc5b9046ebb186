#include "core/ipc/reply_relay.h"

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "core/ipc/protocol.h"

namespace tesk::core::ipc {
namespace {

std::atomic<int> g_unwritten{0};

}  // namespace

namespace unwritten_answers {

void written() { g_unwritten.fetch_sub(1, std::memory_order_acq_rel); }

bool wait_until_written(std::chrono::steady_clock::time_point deadline) {
  while (g_unwritten.load(std::memory_order_acquire) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace unwritten_answers

ReplySlot ReplyRelay::slot_for(const std::shared_ptr<ReplyRelay>& relay, const std::shared_ptr<PendingReply>& pending) {
  return ReplySlot(
      [relay, pending](std::optional<Response> response) { relay->deliver(pending, std::move(response)); });
}

void ReplyRelay::shut_down() {
  std::lock_guard lock(mutex_);
  io_ = nullptr;
}

void ReplyRelay::deliver(std::shared_ptr<PendingReply> pending, std::optional<Response> response) {
  // The lock keeps the io_context alive while the handler is queued.
  std::lock_guard lock(mutex_);
  if (io_ == nullptr) return;
  // Counted until the connection has written it (unwritten_answers::written) or is gone.
  g_unwritten.fetch_add(1, std::memory_order_acq_rel);
  asio::post(*io_, [pending = std::move(pending), response = std::move(response)]() mutable {
    if (pending->abandoned) {
      unwritten_answers::written();
      return;
    }
    pending->response = std::move(response);
    pending->answered = true;
    if (pending->wake != nullptr) pending->wake->cancel();
  });
}

asio::awaitable<Response> wait_for_reply(std::shared_ptr<PendingReply> pending) {
  asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  // Unhooks the timer however the wait ends, including the destruction of a suspended wait at
  // server shutdown.
  struct Unhook {
    PendingReply& p;
    ~Unhook() {
      p.wake = nullptr;
      p.abandoned = true;
    }
  } unhook{*pending};
  pending->wake = &wake;
  while (!pending->answered) {
    asio::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!pending->response) co_return Response::failure(std::string(kNoResponseError));
  co_return std::move(*pending->response);
}

}  // namespace tesk::core::ipc

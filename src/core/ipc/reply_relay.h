#pragma once
// How a request's answer travels from the main thread back to the connection that asked.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ipc/asio_includes.h"
#include "core/request.h"

namespace tesk::core::ipc {

// The answer to one posted request. Only the server's thread reads or writes it; the main thread
// merely holds a reference through the reply slot.
struct PendingReply {
  std::optional<Response> response;
  bool answered = false;               // the slot was answered or dropped
  bool abandoned = false;              // the connection no longer waits for it
  asio::steady_timer* wake = nullptr;  // cancelled when the answer arrives while the connection waits
};

// Moves answers from whatever thread settles a reply slot onto the server's io_context, for as
// long as that exists. Shared by the server and every slot it has handed out.
class ReplyRelay {
 public:
  explicit ReplyRelay(asio::io_context& io) : io_(&io) {}
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  // A fresh slot whose answer, or its absence, ends up in `pending`. Settling the slot never
  // blocks: it queues a handler on the server's thread (or drops the answer once the server has
  // shut down).
  static ReplySlot slot_for(const std::shared_ptr<ReplyRelay>& relay, const std::shared_ptr<PendingReply>& pending);

  // Server thread, before the io_context is destroyed: answers settled from now on are dropped.
  void shut_down();

 private:
  void deliver(std::shared_ptr<PendingReply> pending, std::optional<Response> response);

  std::mutex mutex_;
  asio::io_context* io_;  // null after shut_down()
};

// Answers handed over by the main thread that no connection has written or given up yet. The core
// waits for them (bounded) before it exits, so a reply it has settled - "quitting", the summary of
// a stop finished at shutdown - reaches its client instead of dying with the process.
namespace unwritten_answers {
// Server thread, once the answer of a settled slot has been written (or the write failed).
void written();
// Any thread: true once every handed-over answer is written, false when `deadline` passes first.
bool wait_until_written(std::chrono::steady_clock::time_point deadline);
}  // namespace unwritten_answers

// Server thread: waits until `pending` is settled, then its response, or the "no response" failure
// when the slot was dropped unanswered.
asio::awaitable<Response> wait_for_reply(std::shared_ptr<PendingReply> pending);

}  // namespace tesk::core::ipc

#pragma once
// A request as the core's main thread receives it: the request and the slot for its answer.

#include <functional>
#include <optional>
#include <utility>

#include "protocol/request.h"
#include "protocol/response.h"

namespace tesk::core {

using Request = protocol::Request;
using Response = protocol::Response;

// The one-shot slot a request's answer goes into. The main thread either sends exactly one
// Response or drops the slot unanswered; either way the waiter's callback runs exactly once (on
// the thread that sent or dropped), with the response or with nothing.
class ReplySlot {
 public:
  using Callback = std::function<void(std::optional<Response>)>;

  explicit ReplySlot(Callback on_reply) : on_reply_(std::move(on_reply)) {}
  ReplySlot(ReplySlot&& other) noexcept : on_reply_(std::exchange(other.on_reply_, nullptr)) {}
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      on_reply_ = std::exchange(other.on_reply_, nullptr);
    }
    return *this;
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { finish(std::nullopt); }

  void send(Response response) && { finish(std::move(response)); }

 private:
  void finish(std::optional<Response> response) {
    if (auto callback = std::exchange(on_reply_, nullptr)) callback(std::move(response));
  }
  Callback on_reply_;
};

// A request taken off the socket, with the slot for its answer.
struct RequestMessage {
  Request request;
  ReplySlot reply;
};

}  // namespace tesk::core

#pragma once
// The commands a client can send over the socket, and the answer to each.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace tesk::core {

namespace command {
struct Start {
  std::optional<std::string> mic;  // a microphone to use and remember; absent: the remembered choice
};
struct Stop {};
struct Status {};
struct List {
  std::uint64_t limit = 5;
};
struct Devices {};
struct Settings {};
struct SetMixedFile {
  bool enabled = true;
};
struct SetMic {
  std::optional<std::string> mic;  // absent: automatic choice
};
struct Quit {};
}  // namespace command

using Request = std::variant<command::Start, command::Stop, command::Status, command::List, command::Devices,
                             command::Settings, command::SetMixedFile, command::SetMic, command::Quit>;

// {"ok":true,"data":…} or {"ok":false,"error":"…"}.
struct Response {
  bool ok = false;
  nlohmann::json data;  // when ok; objects keep their members sorted
  std::string error;    // when not ok

  static Response success(nlohmann::json data) { return {true, std::move(data), {}}; }
  static Response failure(std::string error) { return {false, nullptr, std::move(error)}; }
};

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

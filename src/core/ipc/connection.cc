#include "core/ipc/connection.h"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "core/ipc/line_reader.h"
#include "core/ipc/protocol.h"
#include "core/ipc/serialize_response.h"
#include "protocol/parse_request.h"

namespace tesk::core::ipc {
namespace {

// The answer to `line` when it is known at once; otherwise the request is now queued for the main
// thread and its answer will arrive in the returned PendingReply.
std::variant<Response, std::shared_ptr<PendingReply>> dispatch(std::string_view line, const CoreSender& sender,
                                                               const std::shared_ptr<ReplyRelay>& relay) {
  auto request = protocol::parse_request(line);
  if (!request) return Response::failure(std::string(kBadRequestPrefix) + request.error().message());

  auto pending = std::make_shared<PendingReply>();
  if (!sender.send(RequestMessage{std::move(*request), ReplyRelay::slot_for(relay, pending)})) {
    // The refused message took its slot along, which settled it with nothing: ignore that.
    pending->abandoned = true;
    return Response::failure(std::string(kShuttingDownError));
  }
  return pending;
}

}  // namespace

asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket, CoreSender sender,
                                       std::shared_ptr<ReplyRelay> relay) {
  LineReader reader(socket);
  std::string out;
  for (;;) {
    const auto line = co_await reader.next_line();
    if (!line || !utf8::is_valid(*line)) co_return;

    auto dispatched = dispatch(*line, sender, relay);
    Response response;
    bool settled_by_main_thread = false;
    if (auto* pending = std::get_if<std::shared_ptr<PendingReply>>(&dispatched)) {
      response = co_await wait_for_reply(std::move(*pending));
      settled_by_main_thread = true;
    } else {
      response = std::move(std::get<Response>(dispatched));
    }

    out = serialize_response(response);
    out += '\n';
    asio::error_code ec;
    co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (settled_by_main_thread) unwritten_answers::written();
    // The client has gone: nothing more to do on this connection.
    if (ec) co_return;
  }
}

}  // namespace tesk::core::ipc

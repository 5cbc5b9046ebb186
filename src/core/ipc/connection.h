#pragma once
// One client connection of the core's socket.

#include <memory>

#include "core/core_message.h"
#include "core/ipc/asio_includes.h"
#include "core/ipc/reply_relay.h"

namespace tesk::core::ipc {

// Serves `socket` on the server's thread until the client goes: reads a request line, answers it,
// reads the next. A bad request gets a "bad request: …" answer; a valid one goes to the main thread
// through `sender` and is answered when its reply slot is settled. Requests of one connection are
// answered strictly in order. Closes without a word on end of input, a read or write error, a
// line that is not UTF-8 or a line longer than kMaxLineLength.
asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket socket, CoreSender sender,
                                       std::shared_ptr<ReplyRelay> relay);

}  // namespace tesk::core::ipc

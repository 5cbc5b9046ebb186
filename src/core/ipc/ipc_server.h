#pragma once
// The core's socket server: the body of the "tesk-ipc" thread.

#include <filesystem>
#include <stop_token>

#include "core/core_message.h"

namespace tesk::core::ipc {

// Serves the Unix stream socket at `socket_path` on the calling thread with a single-threaded
// event loop: removes whatever file is at the path, binds and listens with the system's maximum
// backlog, makes the socket mode 0600, logs ipc_listening and accepts connections for ever, each
// served by its own task (serve_connection) with a copy of `sender`. A socket file removed or
// replaced while it serves is put back within about a second (logged as ipc_listening again).
//
// Never returns while it serves. Returns after logging ipc_bind_failed or ipc_permissions_failed
// when the socket cannot be set up, and after a message naming the ipc runtime on standard error
// when the event loop cannot be created; the core then carries on without a socket. Writes to
// vanished clients fail instead of raising SIGPIPE.
void run_ipc_server(const std::filesystem::path& socket_path, CoreSender sender);

// The same, also returning once `stop` is requested: the listener and every connection are closed
// and answers still to come are dropped (the requests themselves stay queued). The socket file is
// left in place.
void run_ipc_server(const std::filesystem::path& socket_path, CoreSender sender, std::stop_token stop);

}  // namespace tesk::core::ipc

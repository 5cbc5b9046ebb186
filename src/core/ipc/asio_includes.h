#pragma once
// The parts of Asio the socket server uses. Include this instead of Asio's own headers.
//
// A standard header must come first: Asio chooses between std::aligned_alloc and operator new for
// its coroutine frames by a macro of the standard library's configuration header. A file that
// included Asio before any standard header would make the other choice than the rest, and memory
// from aligned_alloc would be released with operator delete.
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

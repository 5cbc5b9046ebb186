#pragma once
// Fixed facts of the socket protocol: framing limits and the answers the server itself gives.

#include <cstddef>
#include <string_view>

namespace tesk::core::ipc {

// Bytes taken from a connection per read.
inline constexpr std::size_t kReadChunkSize = 8192;

// The longest request line (without its line feed) the server accepts. Requests are a few dozen
// bytes; without a bound one client could make the core buffer an endless line until memory runs
// out. A longer line closes its connection without an answer.
inline constexpr std::size_t kMaxLineLength = 1024 * 1024;

// Initial capacity of the buffer a response is written into.
inline constexpr std::size_t kResponseBufferCapacity = 128;

// Prefix of the answer to a line that is not a valid request; the parser's description follows.
inline constexpr std::string_view kBadRequestPrefix = "bad request: ";
// The core queue no longer takes requests.
inline constexpr std::string_view kShuttingDownError = "app is shutting down";
// The main thread dropped the request's reply slot without answering.
inline constexpr std::string_view kNoResponseError = "no response";

}  // namespace tesk::core::ipc

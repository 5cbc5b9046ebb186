#pragma once
// Splits what a client sends into request lines.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/asio_includes.h"

namespace tesk::core::ipc {

// A buffered reader over one connection: reads kReadChunkSize bytes at a time and hands out one
// line per call. Runs on the server's thread.
class LineReader {
 public:
  using Socket = asio::local::stream_protocol::socket;

  explicit LineReader(Socket& socket) : socket_(socket) {}

  // The next line without its line feed and a carriage return directly before it; it stays valid
  // until the next call. Bytes that end without a line feed count as a last line. nullopt once
  // nothing more will come: the peer has finished sending, a read failed, or a line grew longer
  // than kMaxLineLength (the rest of the connection is then unusable).
  asio::awaitable<std::optional<std::string_view>> next_line();

 private:
  Socket& socket_;
  std::string buffer_;          // bytes received and not yet handed out, from the start of a line
  std::size_t handed_out_ = 0;  // bytes at the front of buffer_ that the last call returned
  bool finished_ = false;       // the peer has finished sending, or a read failed
};

}  // namespace tesk::core::ipc

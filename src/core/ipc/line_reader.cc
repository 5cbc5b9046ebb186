/*
 * Cuts a byte stream into lines within one growing buffer. Each call first drops what the previous
 * call returned, then alternates between searching and reading until a line, the end of input or
 * the length limit settles it. Bytes received after a line feed stay buffered for later calls.
 */
#include "core/ipc/line_reader.h"

#include "core/ipc/protocol.h"

namespace tesk::core::ipc {

asio::awaitable<std::optional<std::string_view>> LineReader::next_line() {
  buffer_.erase(0, handed_out_);
  handed_out_ = 0;
  std::size_t scanned = 0;  // the bytes before this hold no line feed
  for (;;) {
    const std::size_t lf = buffer_.find('\n', scanned);
    if (lf != std::string::npos) {
      // One read can bring both the excess and the line feed, so a found line is measured too.
      if (lf > kMaxLineLength) co_return std::nullopt;
      handed_out_ = lf + 1;
      const std::size_t length = lf > 0 && buffer_[lf - 1] == '\r' ? lf - 1 : lf;
      co_return std::string_view(buffer_.data(), length);
    }
    if (buffer_.size() > kMaxLineLength) co_return std::nullopt;
    scanned = buffer_.size();

    if (finished_) {
      if (buffer_.empty()) co_return std::nullopt;
      handed_out_ = buffer_.size();
      co_return std::string_view(buffer_);
    }

    const std::size_t old_size = buffer_.size();
    // Room is made before the read and the unused part cut off after it: with 100 bytes held and
    // 50 received, the size goes 100, 8292, 150.
    buffer_.resize(old_size + kReadChunkSize);
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer_.data() + old_size, kReadChunkSize),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    buffer_.resize(old_size + n);
    if (ec == asio::error::eof) {
      finished_ = true;
    } else if (ec) {
      // A connection that failed to read is closed without looking at what it sent before.
      co_return std::nullopt;
    }
  }
}

}  // namespace tesk::core::ipc

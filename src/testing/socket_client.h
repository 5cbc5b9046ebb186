#pragma once
// A test's connection to the core's socket (tesk.sock): send bytes, read answer lines. Every read
// waits at most the receive timeout, a guard against a hang rather than a timing goal.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/file_util.h"

namespace tesk::testing {

class SocketClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultReceiveTimeout = std::chrono::seconds(60);

  // Connects at once; connected() tells whether the socket accepted.
  explicit SocketClient(const std::filesystem::path& socket,
                        std::chrono::milliseconds receive_timeout = kDefaultReceiveTimeout);

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // A read that waits longer than `timeout` ends as if the connection had closed.
  bool set_receive_timeout(std::chrono::milliseconds timeout);

  // False when the peer is gone.
  bool send_raw(std::string_view bytes);
  // The next line without its line feed, or nothing when the connection ends, fails or the
  // read times out (`timed_out()` then tells which).
  std::optional<std::string> read_line();
  [[nodiscard]] bool timed_out() const { return timed_out_; }
  // Sends one request line and parses the answer line: null when there is none, a discarded
  // value (is_discarded()) when it is not JSON.
  nlohmann::json request(const nlohmann::json& r);

 private:
  file::UniqueFd fd_;
  bool connected_ = false;
  bool timed_out_ = false;
  std::string buffer_;
};

// A client once `socket` accepts connections, polling every `interval` for at most `timeout`;
// nothing when it never does.
std::optional<SocketClient> connect_when_listening(const std::filesystem::path& socket,
                                                   std::chrono::milliseconds timeout,
                                                   std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace tesk::testing

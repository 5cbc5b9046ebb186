#pragma once
// The client's view of the nine requests it sends to tesk-core, and how each is written on the
// wire: one compact JSON object, "cmd" first, followed by the kind's own member.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tesk::cli {

enum class RequestKind : std::uint8_t { start, stop, status, list, devices, settings, set_mixed_file, set_mic, quit };

struct Request {
  RequestKind kind = RequestKind::status;
  std::optional<std::string> mic;  // start, set_mic: a microphone name; nothing = automatic
  std::uint64_t limit = 5;         // list
  bool enabled = false;            // set_mixed_file

  static Request of(RequestKind kind) { return Request{kind, std::nullopt, 5, false}; }

  // The request line without its line feed, for example {"cmd":"start","mic":null} or
  // {"cmd":"list","limit":5}.
  [[nodiscard]] std::string to_line() const;

  friend bool operator==(const Request&, const Request&) = default;
};

// The "cmd" text of a kind.
std::string_view command_name(RequestKind kind);

// How long the client waits for the core's answer: 40 s for start and quit (above the core's
// 25-second start deadline), 330 s for stop (above the 300-second mixdown budget), 3 s otherwise.
std::chrono::seconds receive_timeout(RequestKind kind);

}  // namespace tesk::cli

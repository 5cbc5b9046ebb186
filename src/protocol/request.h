#pragma once
// One request to tesk-core, as both sides hold it: the command and the member it carries (see
// kCommands), and how it is written on the wire: one compact JSON object, "cmd" first, followed
// by the command's own member.

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/command.h"

namespace tesk::protocol {

struct Request {
  Command kind = Command::status;
  std::optional<std::string> mic;       // Argument::mic: a microphone name; nothing = automatic
  std::uint64_t limit = kDefaultLimit;  // Argument::limit
  bool enabled = false;                 // Argument::enabled

  static Request of(Command kind) { return Request{kind, std::nullopt, kDefaultLimit, false}; }

  // The request line without its line feed, for example {"cmd":"start","mic":null} or
  // {"cmd":"list","limit":5}.
  [[nodiscard]] std::string to_line() const;

  friend bool operator==(const Request&, const Request&) = default;
};

}  // namespace tesk::protocol

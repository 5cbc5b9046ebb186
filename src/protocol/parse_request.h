#pragma once
// Reading one request line into a Request.

#include <string_view>

#include "base/error.h"
#include "protocol/request.h"

namespace tesk::protocol {

// Parses `line` (without its line ending) as a Request: a JSON object tagged by its member "cmd",
// with the optional or required member of that command (kCommands); other members are ignored
// and a repeated member is refused. Nothing but white space may follow the object. On failure the
// error's message describes the problem and ends with " at line L column C", for example
// "missing field `cmd` at line 1 column 2".
Result<Request> parse_request(std::string_view line);

}  // namespace tesk::protocol

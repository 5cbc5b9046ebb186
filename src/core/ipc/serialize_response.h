#pragma once
// Writing a Response as one line of JSON.

#include <string>

#include "core/request.h"

namespace tesk::core::ipc {

// The response as compact JSON without the line feed: {"ok":true,"data":…} or
// {"ok":false,"error":"…"}, no white space, the members of every object inside "data" in byte
// order of their keys. Invalid UTF-8 inside strings is written as U+FFFD. Never throws; should the
// JSON writer fail anyway, the result is empty.
std::string serialize_response(const Response& response);

}  // namespace tesk::core::ipc

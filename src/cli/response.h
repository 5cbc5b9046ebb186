#pragma once
// The answers the client reads, builds and prints (protocol::Response).

#include "protocol/response.h"

namespace tesk::cli {

using Response = protocol::Response;
using protocol::compact_json;
using protocol::pretty_json;

}  // namespace tesk::cli

#pragma once
// The requests the client sends to tesk-core (protocol::Request) and how long it waits for each.

#include <chrono>

#include "protocol/request.h"

namespace tesk::cli {

using Request = protocol::Request;
using RequestKind = protocol::Command;
using protocol::command_name;

// How long the client waits for the core's answer: 40 s for start and quit (above the core's
// 25-second start deadline), 330 s for stop (above the 300-second mixdown budget), 3 s otherwise.
std::chrono::seconds receive_timeout(RequestKind kind);

}  // namespace tesk::cli

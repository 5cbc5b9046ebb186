#pragma once
// The items of the core queue: everything the core's main loop reacts to. Many producers (the
// recorder thread, the IPC server, the signal watcher), one consumer (the main loop).

#include <variant>

#include "base/channel.h"
#include "core/request.h"
#include "recorder/events.h"

namespace tesk::core {

// The process was asked to terminate (SIGTERM, SIGINT, SIGHUP): shut down like quit.
struct TerminationSignal {
  int signal = 0;
};

using CoreMessage =
    std::variant<RequestMessage, TerminationSignal, recorder::Started, recorder::Levels, recorder::MicChanged,
                 recorder::Warning, recorder::Finished, recorder::StartCancelled, recorder::Failed>;

using CoreQueue = Channel<CoreMessage>;
using CoreSender = CoreQueue::Sender;

}  // namespace tesk::core

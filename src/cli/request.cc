/*
 * Sets how long the client waits for the core's answer to each kind of request.
 */
#include "cli/request.h"

namespace tesk::cli {

std::chrono::seconds receive_timeout(RequestKind kind) {
  switch (kind) {
    case RequestKind::start:
    case RequestKind::quit: return std::chrono::seconds(40);
    case RequestKind::stop: return std::chrono::seconds(330);
    // A kind added later gets this short wait unless it is listed above.
    default: return std::chrono::seconds(3);
  }
}

}  // namespace tesk::cli

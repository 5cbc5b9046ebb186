/*
 * Unwraps a recorder event to the alternative it holds and sends that as a core message.
 */
#include "core/queue_event_sink.h"

#include <utility>
#include <variant>

namespace tesk::core {

void QueueEventSink::report(recorder::RecorderEvent event) {
  std::visit([this](auto&& e) { sender_.send(CoreMessage(std::forward<decltype(e)>(e))); }, std::move(event));
}

}  // namespace tesk::core

#pragma once
// The core's side of a recorder's events: each one is posted into the core queue, where the main
// loop takes it up like any other message.

#include <utility>

#include "core/core_message.h"
#include "recorder/event_sink.h"

namespace tesk::core {

class QueueEventSink final : public recorder::EventSink {
 public:
  explicit QueueEventSink(CoreSender sender) : sender_(std::move(sender)) {}

  // Discarded once the core queue is closed, like every other message.
  void report(recorder::RecorderEvent event) override;

 private:
  CoreSender sender_;
};

}  // namespace tesk::core

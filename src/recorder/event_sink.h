#pragma once
// Where a recorder sends its events. The recorder owns this interface so that it depends on
// nothing above it; whoever starts a recording supplies the implementation (the core posts the
// events into its queue).

#include "recorder/events.h"

namespace tesk::recorder {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Called on the recorder thread, in the order the events happen. Must not block for long: the
  // recorder's timers wait meanwhile.
  virtual void report(RecorderEvent event) = 0;
};

}  // namespace tesk::recorder

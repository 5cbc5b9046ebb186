#include "platform/pipewire/pipewire_loop.h"

#include <pipewire/keys.h>
#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace tesk::platform::pipewire {

Result<std::shared_ptr<Loop>> Loop::start() {
  // Once per process and never undone: other threads may be using the library.
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  pw_thread_loop* loop = pw_thread_loop_new("tesk-pipewire", nullptr);
  if (loop == nullptr) return Error("could not create the PipeWire loop: " + std::string(std::strerror(errno)));
  // client-rt.conf: the context's data thread, which hands on the audio, asks for real-time
  // scheduling where the system grants it.
  pw_properties* properties =
      pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME, "tesk", PW_KEY_APP_ID, "tesk", nullptr);
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), properties, 0);
  if (context == nullptr) {
    const std::string reason = std::strerror(errno);
    pw_thread_loop_destroy(loop);
    return Error("could not create the PipeWire context: " + reason);
  }
  if (const int started = pw_thread_loop_start(loop); started < 0) {
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    return Error("could not start the PipeWire loop: " + std::string(std::strerror(-started)));
  }
  return std::shared_ptr<Loop>(new Loop(loop, context));
}

Loop::~Loop() {
  pw_thread_loop_stop(loop_);
  pw_context_destroy(context_);
  pw_thread_loop_destroy(loop_);
}

}  // namespace tesk::platform::pipewire

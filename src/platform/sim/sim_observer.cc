// What the simulation records for tests: written through sim_record.h, read through sim_observer.h.

#include "platform/sim/sim_observer.h"

#include <mutex>

#include "platform/sim/sim_record.h"

namespace tesk::platform::sim {
namespace {

thread_local bool t_inside_callback = false;

struct Recorded {
  std::mutex mutex;
  std::vector<std::string> calls;
  TapDescription tap;
  nlohmann::json aggregate;
  // Client data of registrations that failed to go away. Never freed, so the memory behind the
  // pointers stays reachable (leak checkers stay quiet about memory the caller gave up).
  std::vector<void*> retained;
};

Recorded& recorded() {
  // Deliberately never destroyed: simulation threads and process-lifetime backends may record
  // during static destruction.
  static Recorded* const r = new Recorded;
  return *r;
}

}  // namespace

bool inside_callback() { return t_inside_callback; }

CallbackScope::CallbackScope() { t_inside_callback = true; }
CallbackScope::~CallbackScope() { t_inside_callback = false; }

std::vector<std::string> calls() {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  return r.calls;
}

void clear_calls() {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  r.calls.clear();
}

TapDescription last_tap_description() {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  return r.tap;
}

nlohmann::json last_aggregate_description() {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  return r.aggregate;
}

void record_call(std::string_view name) {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  r.calls.emplace_back(name);
}

void record_tap_description(const TapDescription& description) {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  r.tap = description;
}

void record_aggregate_description(const nlohmann::json& description) {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  r.aggregate = description;
}

void retain_forever(void* client_data) {
  auto& r = recorded();
  std::lock_guard lock(r.mutex);
  r.retained.push_back(client_data);
}

}  // namespace tesk::platform::sim

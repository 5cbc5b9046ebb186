// The text of "state.json" (AppState) as its loader reads it.
// A valid record must survive being written and read back unchanged, except that a level too
// large for a float is written as null, which then does not load.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "data_store/app_state.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tesk::fuzz::as_text(data, size);
  const auto state = tesk::AppState::parse(std::string(text));
  if (!state) return 0;
  if (std::isfinite(state->mic.level) && std::isfinite(state->system.level)) {
    FUZZ_CHECK(tesk::fuzz::check_record_round_trip<tesk::AppState>(text));
  } else {
    FUZZ_CHECK(!tesk::AppState::parse(state->to_record()).has_value());
  }
  return 0;
}

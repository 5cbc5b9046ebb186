// The text of "consent-notice.json" (the acceptance of the recording notice) as its loader reads it.
// A valid record must survive being written and read back unchanged.

#include <cstddef>
#include <cstdint>

#include "consent/notice.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tesk::fuzz::check_record_round_trip<tesk::consent::Acceptance>(tesk::fuzz::as_text(data, size));
  return 0;
}

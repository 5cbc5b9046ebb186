// The text of a recording's "meta.json" (Meta) as its loader reads it.
// A valid record must survive being written and read back unchanged.

#include <cstddef>
#include <cstdint>

#include "data_store/meta.h"
#include "record_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tesk::fuzz::check_record_round_trip<tesk::Meta>(tesk::fuzz::as_text(data, size));
  return 0;
}

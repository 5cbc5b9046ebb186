#pragma once
// The check shared by the record loaders' fuzz targets: a record that loads is written again by
// the same type, and what is written loads back to the same record.

#include <string>
#include <string_view>

#include "fuzz_check.h"

namespace tesk::fuzz {

// Parses `text` as a T; when that works, checks the written form against its reading. Returns
// whether the text was a valid record. Types with == also compare the values themselves.
template <class T>
bool check_record_round_trip(std::string_view text) {
  auto value = T::parse(std::string(text));
  if (!value) return false;
  const std::string record = value->to_record();
  auto again = T::parse(record);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->to_record() == record);
  if constexpr (requires { *again == *value; }) FUZZ_CHECK(*again == *value);
  return true;
}

}  // namespace tesk::fuzz

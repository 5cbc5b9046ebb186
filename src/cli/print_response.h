#pragma once
// How tesk-cli shows an answer: one line of JSON, or lines for a person on standard output and
// standard error.

#include <string>

#include "cli/request.h"
#include "cli/response.h"

namespace tesk::cli {

// What goes to each stream. Standard output is written before standard error.
struct Printed {
  std::string out;
  std::string err;
  friend bool operator==(const Printed&, const Printed&) = default;
};

Printed print_response(const Response& response, RequestKind kind, bool json);

}  // namespace tesk::cli

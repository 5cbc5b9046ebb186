#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace tesk {

Error Error::os(int code) {
  // The system's text for errno values, thread-safe on every platform.
  Error e(std::generic_category().message(code) + " (os error " + std::to_string(code) + ")");
  e.os_code_ = code;
  return e;
}

Error Error::last_os() { return os(errno); }

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

}  // namespace tesk

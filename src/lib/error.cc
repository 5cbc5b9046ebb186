#include "lib/error.h"

#include <cerrno>
#include <cstring>

namespace tesk {

Error Error::os(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  Error e(std::string(text) + " (os error " + std::to_string(code) + ")");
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

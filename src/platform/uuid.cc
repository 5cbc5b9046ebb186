/*
 * Draws a random UUID from libuuid and formats it in upper case.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace tesk::platform {

std::string new_uuid_string() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters plus the terminating NUL, which the returned string leaves out.
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

}  // namespace tesk::platform

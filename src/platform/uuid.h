#pragma once
// Fresh random UUIDs in the standard upper-case 36-character form (NSUUID's UUIDString).

#include <string>

namespace tesk::platform {

std::string new_uuid_string();

}  // namespace tesk::platform

#pragma once
// Fresh random (version 4) UUIDs in the upper-case 36-character form the tap and its aggregate
// device are named with.

#include <string>

namespace tesk::core_audio {

std::string new_uuid_string();

}  // namespace tesk::core_audio

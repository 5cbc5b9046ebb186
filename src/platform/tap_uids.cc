/*
 * Pulls the tap uids out of an aggregate-device description without failing on odd input: a
 * description that is no object, or has no "taps" array, gives an empty list.
 */
#include "platform/tap_hardware.h"

namespace tesk::platform {

std::vector<std::string> listed_tap_uids(const nlohmann::json& description) {
  std::vector<std::string> uids;
  if (!description.is_object()) return uids;
  const auto taps = description.find("taps");
  if (taps == description.end() || !taps->is_array()) return uids;
  for (const auto& entry : *taps) {
    if (!entry.is_object()) continue;
    const auto uid = entry.find("uid");
    if (uid != entry.end() && uid->is_string()) uids.push_back(uid->get<std::string>());
  }
  return uids;
}

}  // namespace tesk::platform

#pragma once
// Picking a microphone by number: the numbered list the shell shows and the choice typed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "devices/input_device.h"

namespace tesk::shell {

// The input devices of a "devices" answer; entries without a text "name" are skipped.
std::vector<devices::InputDevice> inputs_from_answer(const nlohmann::json& data);

// "  0) Automatic", then "  1) Built-in Microphone (default)", "  2) BlackHole 2ch (virtual)", …
std::vector<std::string> mic_menu_lines(const std::vector<devices::InputDevice>& inputs);

// The microphone of a typed number: nothing for 0 (automatic choice), the listed name for
// 1..N; an error for anything else.
Result<std::optional<std::string>> mic_for_choice(std::string_view typed,
                                                  const std::vector<devices::InputDevice>& inputs);

}  // namespace tesk::shell

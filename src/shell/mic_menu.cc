/*
 * Turns the core's device list into a numbered menu, and a typed number back into a microphone
 * name. The numbers are positions in the vector, so mic_for_choice() must get the same vector that
 * mic_menu_lines() was given.
 */
#include "shell/mic_menu.h"

#include <charconv>

namespace tesk::shell {

std::vector<devices::InputDevice> inputs_from_answer(const nlohmann::json& data) {
  std::vector<devices::InputDevice> inputs;
  if (!data.is_array()) return inputs;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    // A missing or non-boolean flag counts as false, so such an entry is still listed.
    const auto flag = [&](const char* key) {
      const auto it = entry.find(key);
      return it != entry.end() && it->is_boolean() && it->get<bool>();
    };
    inputs.push_back(devices::InputDevice{name->get<std::string>(), flag("is_default"), flag("is_virtual")});
  }
  return inputs;
}

std::vector<std::string> mic_menu_lines(const std::vector<devices::InputDevice>& inputs) {
  std::vector<std::string> lines{"  0) Automatic"};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string line = "  " + std::to_string(i + 1) + ") " + inputs[i].name;
    if (inputs[i].is_default) line += " (default)";
    if (inputs[i].is_virtual) line += " (virtual)";
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<std::optional<std::string>> mic_for_choice(std::string_view typed,
                                                  const std::vector<devices::InputDevice>& inputs) {
  std::size_t number = 0;
  const auto [end, ec] = std::from_chars(typed.data(), typed.data() + typed.size(), number);
  // from_chars stops at the first non-digit, so the end check refuses "1x"; a number too large for
  // size_t sets ec.
  if (typed.empty() || ec != std::errc() || end != typed.data() + typed.size() || number > inputs.size()) {
    return Error("There is no microphone number " + std::string(typed) + ". Microphone unchanged.");
  }
  if (number == 0) return std::optional<std::string>();
  // Menu numbers start at 1: "02" parses to 2 and picks inputs[1].
  return std::optional<std::string>(inputs[number - 1].name);
}

}  // namespace tesk::shell

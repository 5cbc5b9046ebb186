/*
 * Checks the way from a JSON device list to menu lines, and from typed text to a microphone or an
 * error.
 */
#include "shell/mic_menu.h"

#include <gtest/gtest.h>

namespace tesk::shell {
namespace {

const std::vector<devices::InputDevice> kInputs = {{"Built-in Microphone", true, false},
                                                   {"BlackHole 2ch", false, true}};

TEST(MicMenu, ListsAutomaticFirstThenTheInputsByNumber) {
  // The entry whose name is the number 7 is dropped before numbering, so "BlackHole 2ch" becomes 2
  // rather than 3.
  const auto inputs = inputs_from_answer(nlohmann::json::parse(
      R"([{"is_default":true,"is_virtual":false,"name":"Built-in Microphone"},{"name":7},
          {"is_default":false,"is_virtual":true,"name":"BlackHole 2ch"}])"));
  EXPECT_EQ(inputs, kInputs);
  EXPECT_EQ(mic_menu_lines(inputs), (std::vector<std::string>{"  0) Automatic", "  1) Built-in Microphone (default)",
                                                              "  2) BlackHole 2ch (virtual)"}));
  EXPECT_TRUE(inputs_from_answer(nlohmann::json::object()).empty());
}

TEST(MicMenu, ChoiceByNumber) {
  struct Case {
    const char* typed;
    bool valid;
    std::optional<std::string> mic;
  };
  // With two inputs, 3 is the first number out of range; the long one overflows size_t.
  const Case cases[] = {
      {"0", true, std::nullopt},  {"1", true, "Built-in Microphone"}, {"02", true, "BlackHole 2ch"},
      {"3", false, std::nullopt}, {"", false, std::nullopt},          {"99999999999999999999999", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto choice = mic_for_choice(c.typed, kInputs);
    // ASSERT ends the test here on a mismatch, so an error result is not dereferenced below.
    ASSERT_EQ(choice.ok(), c.valid) << c.typed;
    if (c.valid) {
      EXPECT_EQ(*choice, c.mic) << c.typed;
    }
  }
}

}  // namespace
}  // namespace tesk::shell

/*
 * Drives the catalogue functions against a simulated sound system and checks which devices they
 * list, choose and name. Most tests describe the hardware as JSON with device() and hardware(),
 * load it through set_scenario() into one shared object, and then query that object's capture
 * backend. The shared object outlives each test, so a test must load its own scenario before its
 * first query. The unreachable-server test bypasses the simulation and hands its own backends to
 * the same functions.
 */
#include "devices/catalogue.h"

#include <gtest/gtest.h>

#include <memory>

#include "data_store/messages.h"
#include "platform/unavailable_capture.h"
#include "testing/sim_hardware.h"

namespace tesk::devices {
namespace {

using nlohmann::json;

// The simulated hardware of this test binary; each test sets the scenario it needs.
testing::SimHardware& sim() {
  // Built on first use and kept until the process ends, so a scenario stays in force until the
  // next set_scenario().
  static testing::SimHardware hardware;
  return hardware;
}

void set_scenario(const json& scenario) { sim().set(scenario); }

// The defaults describe a one-channel built-in microphone. Zero channels makes a device without
// input, which the catalogue must not list. Transport strings here are four characters long, so
// the trailing space in "usb " belongs to the value.
json device(const char* name, const char* transport = "bltn", int channels = 1) {
  return {{"name", name}, {"transport", transport}, {"input_channels", channels}};
}

// Defaults are given by device name, and null means there is none. A braced list of devices
// arrives as a JSON array, because its elements are objects and not key/value pairs.
json hardware(json devices, json default_input = nullptr, json default_output = nullptr) {
  return {{"default_input", default_input}, {"default_output", default_output}, {"devices", std::move(devices)}};
}

TEST(Catalogue, ListsInputsInHardwareOrderWithDefaultAndVirtualMarks) {
  set_scenario(hardware(
      {
          device("BlackHole 2ch", "virt", 2),
          device("Built-in Speakers", "bltn", 0),
          device("Meeting Device", "grup", 2),  // virtual by transport only
          device("Loopback Audio", "usb "),     // virtual by name only
          device("Built-in Microphone"),
          device("USB Mic", "usb "),
      },
      "BlackHole 2ch", "Built-in Speakers"));

  // The speakers are missing because they have zero input channels; the other five keep their
  // scenario order. "Meeting Device" matches no name pattern, so only its transport can mark it.
  const std::vector<InputDevice> expected = {
      {"BlackHole 2ch", true, true},         {"Meeting Device", false, true}, {"Loopback Audio", false, true},
      {"Built-in Microphone", false, false}, {"USB Mic", false, false},
  };
  EXPECT_EQ(list_inputs(sim().capture()), expected);
  // The default input is a loopback device: the first real microphone is chosen instead.
  EXPECT_EQ(automatic_mic(sim().capture()), (InputDevice{"Built-in Microphone", false, false}));
  EXPECT_EQ(default_output_name(sim().capture()), "Built-in Speakers");
}

TEST(Catalogue, AutomaticChoicePrefersARealDefaultInput) {
  // The default is listed second on purpose: a rule that just took the first real microphone would
  // return "Built-in Microphone".
  set_scenario(hardware({device("Built-in Microphone"), device("USB Mic", "usb ")}, "USB Mic"));
  EXPECT_EQ(automatic_mic(sim().capture()), (InputDevice{"USB Mic", true, false}));
  EXPECT_EQ(resolve_mic(sim().capture(), std::nullopt), (InputDevice{"USB Mic", true, false}));
}

TEST(Catalogue, ResolvesNamesExactly) {
  set_scenario(hardware({device("BlackHole 2ch", "virt", 2), device("Built-in Microphone")}));
  // A virtual device is skipped by the automatic choice but accepted when asked for by name. It is
  // not marked as default because this scenario has none.
  EXPECT_EQ(resolve_mic(sim().capture(), "BlackHole 2ch"), (InputDevice{"BlackHole 2ch", false, true}));
  // The name match, unlike the virtual-name rule, respects case, and the next check shows that a
  // trailing space counts too.
  EXPECT_EQ(resolve_mic(sim().capture(), "blackhole 2ch"), std::nullopt);
  EXPECT_EQ(resolve_mic(sim().capture(), "BlackHole 2ch "), std::nullopt);
  EXPECT_EQ(resolve_mic(sim().capture(), "Built-in Speakers"), std::nullopt);
}

TEST(Catalogue, FailedReadsLeaveDevicesOut) {
  json unreadable_name = device("Hidden Mic");
  unreadable_name["name_readable"] = false;
  json unreadable_config = device("Broken Mic");
  unreadable_config["config_readable"] = false;
  // Both devices carry the transport "virt" but it cannot be read, so only the name decides:
  // "Loopback Mic" stays virtual and "Plain Mic" counts as real.
  json virtual_by_name = device("Loopback Mic", "virt");
  virtual_by_name["transport_readable"] = false;
  json real_unknown_transport = device("Plain Mic", "virt");
  real_unknown_transport["transport_readable"] = false;
  set_scenario(hardware({unreadable_name, unreadable_config, virtual_by_name, real_unknown_transport}, "Hidden Mic",
                        "Missing Speakers"));

  // A failed transport read falls back to the name rule; an unreadable default is marked on no one.
  const std::vector<InputDevice> expected = {{"Loopback Mic", false, true}, {"Plain Mic", false, false}};
  EXPECT_EQ(list_inputs(sim().capture()), expected);
  // The scenario's default output names a device that is not in its list, which gives the fallback
  // text.
  EXPECT_EQ(default_output_name(sim().capture()), "Unknown output");
}

TEST(Catalogue, NoInputDevices) {
  // Three ways to have no input: the default input has no input channels, the device list cannot
  // be read although it holds a microphone, and the scenario is not even an object.
  const json scenarios[] = {
      hardware({device("Built-in Speakers", "bltn", 0)}, "Built-in Speakers", "Built-in Speakers"),
      {{"devices_readable", false}, {"devices", {device("Built-in Microphone")}}},
      "not a scenario",
  };
  for (const auto& scenario : scenarios) {
    set_scenario(scenario);
    EXPECT_TRUE(list_inputs(sim().capture()).empty()) << scenario;
    EXPECT_EQ(automatic_mic(sim().capture()), std::nullopt);
    EXPECT_EQ(resolve_mic(sim().capture(), std::nullopt), std::nullopt);
  }
  EXPECT_EQ(mic_unavailable_message(std::nullopt),
            "No microphone found. Connect a microphone or headset and try again.");
  // Runs after the loop, so it sees only the last scenario; the first one does name a default
  // output.
  EXPECT_EQ(default_output_name(sim().capture()), "Unknown output");
}

// A usable backend whose sound server is not running: nothing can be asked.
class NoServer final : public platform::CaptureBackend {
 public:
  Result<std::vector<platform::CaptureDevice>> input_devices() override { return refused(); }
  Result<std::string> default_output_name() override { return refused(); }
  Result<std::unique_ptr<platform::CaptureStream>> open_input(const std::string&, platform::CaptureSink&) override {
    return refused();
  }
  Result<std::unique_ptr<platform::CaptureStream>> open_system_audio(platform::CaptureSink&) override {
    return refused();
  }

 private:
  // The expected message below quotes this text in parentheses, so the two must change together.
  static Error refused() { return Error("could not connect to PulseAudio: Connection refused"); }
};

// A sound system that cannot be asked at all is reported by the read_ and find_ forms, and is no
// device for the others: a server out of reach as such (with its reason), a backend unusable as
// chosen (an invalid TESK_AUDIO) by its own reason, never as a server to start.
TEST(Catalogue, UnreachableSoundSystem) {
  const struct {
    const char* what;
    std::unique_ptr<platform::CaptureBackend> backend;
    const char* message;
  } cases[] = {
      {"server out of reach", std::make_unique<NoServer>(),
       "The sound server cannot be reached (could not connect to PulseAudio: Connection refused). Check that "
       "PipeWire or PulseAudio is running."},
      {"invalid setting", platform::make_unavailable_capture("TESK_AUDIO=alsa names no audio backend"),
       "TESK_AUDIO=alsa names no audio backend"},
  };
  // Taken by reference because the unique_ptr member makes a case impossible to copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(list_inputs(*c.backend).empty());
    EXPECT_EQ(automatic_mic(*c.backend), std::nullopt);
    EXPECT_EQ(resolve_mic(*c.backend, "USB Mic"), std::nullopt);
    const auto read = read_inputs(*c.backend);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.message);
    // Both the automatic choice and a named device must give the error, not an empty result.
    for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("USB Mic")}) {
      const auto found = find_mic(*c.backend, name);
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message(), c.message);
    }
    const auto answer = inputs_json(*c.backend);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.message);
  }
}

TEST(Catalogue, FindsWhatResolveFinds) {
  set_scenario(hardware({device("BlackHole 2ch", "virt"), device("Built-in Microphone"), device("USB Mic", "usb ")},
                        "BlackHole 2ch"));
  for (const auto& name : {std::optional<std::string>(), std::optional<std::string>("USB Mic"),
                           std::optional<std::string>("BlackHole 2ch"), std::optional<std::string>("Nope")}) {
    // "Nope" must succeed with an empty optional: an unknown name is an answer, not an error.
    const auto found = find_mic(sim().capture(), name);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, resolve_mic(sim().capture(), name)) << name.value_or("<automatic>");
  }
  // The virtual device is counted as well.
  EXPECT_EQ(inputs_json(sim().capture()).value().size(), 3U);
}

TEST(Catalogue, HardwareChangesAreSeenAtTheNextCall) {
  set_scenario(hardware({device("Built-in Microphone")}, "Built-in Microphone"));
  EXPECT_EQ(list_inputs(sim().capture()).size(), 1U);
  // The new microphone is also the new default, so an answer kept from the first call would still
  // give "Built-in Microphone".
  set_scenario(hardware({device("Built-in Microphone"), device("USB Mic", "usb ")}, "USB Mic"));
  EXPECT_EQ(automatic_mic(sim().capture()), (InputDevice{"USB Mic", true, false}));
}

}  // namespace
}  // namespace tesk::devices

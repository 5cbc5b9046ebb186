/*
 * Tests scenario parsing from both entry points. The parse_scenario tests pass JSON text with
 * "/base" as the folder and cover the defaults, the mapping of keys to fields and the wording of
 * errors. The load_scenario test works on a real file and goes from missing to invalid to valid
 * content at the same path.
 */
#include "platform/sim/scenario.h"

#include <gtest/gtest.h>

#include "platform/sim/sim_test_support.h"

namespace tesk::platform::sim {
namespace {

using nlohmann::json;

// No top-level key is mandatory, so an empty object parses and leaves each member at the
// initializer in its struct. Changing a default there means changing it here as well.
TEST(ScenarioTest, EmptyObjectGivesTheDefaults) {
  auto s = parse_scenario("{}", "/base");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->os_version, "15.1");
  EXPECT_FALSE(s->default_input);
  EXPECT_FALSE(s->default_output);
  EXPECT_TRUE(s->devices_readable);
  EXPECT_TRUE(s->pid_translation);
  // The size of an AudioObjectID, a 32-bit integer.
  EXPECT_EQ(s->pid_object_size, 4U);
  EXPECT_EQ(s->pid_object, 4242U);
  EXPECT_TRUE(s->devices.empty());
  const TapDef& t = s->tap;
  EXPECT_EQ(t.sample_rate, 48000U);
  EXPECT_EQ(t.channels, 2U);
  EXPECT_FALSE(t.non_interleaved);
  EXPECT_EQ(t.buffer_frames, 512U);
  EXPECT_EQ(t.create_status, 0);
  // The size of AudioStreamBasicDescription: one 8-byte double and eight 4-byte integers.
  EXPECT_EQ(t.format_size, 40U);
  EXPECT_FALSE(t.asbd_second);
  EXPECT_FALSE(t.format_change_after_nanos);
}

// "name" is the one key a device must have, so this is the smallest valid device.
TEST(ScenarioTest, DeviceDefaults) {
  auto s = parse_scenario(R"({"devices": [{"name": "Mic"}]})", "/base");
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->devices.size(), 1U);
  const DeviceDef& d = s->devices[0];
  EXPECT_EQ(d.name, "Mic");
  EXPECT_EQ(d.transport, kAudioDeviceTransportTypeBuiltIn);
  EXPECT_EQ(d.input_channels, 1);
  EXPECT_EQ(d.sample_rate, 48000U);
  EXPECT_EQ(d.format, SampleFormat::F32);
  EXPECT_EQ(d.buffer_frames, 480U);
  // With no "signal" object the device still gets a signal: SignalDef's own defaults, a 440 Hz
  // sine.
  EXPECT_EQ(d.signal.kind, SignalDef::Kind::sine);
  EXPECT_EQ(d.signal.freq_hz, 440);
  EXPECT_EQ(d.signal.amplitude, 0.3);
  EXPECT_TRUE(d.timestamps);
  EXPECT_FALSE(d.build_error);
  EXPECT_FALSE(d.start_error);
  EXPECT_FALSE(d.error_after_nanos);
  EXPECT_TRUE(d.name_readable && d.transport_readable && d.config_readable);
}

// The values are picked to differ from the defaults, so a key that is never read shows up as a
// default below; default_output is the exception, since null is also its default. The statuses
// from aggregate_status to destroy_aggregate_status run from 1 to 8, so two swapped fields would
// be caught too. "comment" and "colour" are the unknown keys, one at the top level and one inside
// a device.
TEST(ScenarioTest, ReadsEveryKeyAndIgnoresUnknownOnes) {
  // clang-format off
  const json scenario = {
      {"os_version", nullptr},
      {"default_input", "Mic"},
      {"default_output", nullptr},
      {"devices_readable", false},
      {"pid_translation", false},
      {"pid_object_size", 8},
      {"pid_object", 7},
      {"query_delay_ms", 250},
      {"comment", "ignored"},
      {"devices",
       {{{"name", "Mic"}, {"transport", "usb "}, {"input_channels", 2}, {"sample_rate", 44100}, {"format", "I24"},
         {"buffer_frames", 441}, {"signal", {{"type", "wav"}, {"path", "a.wav"}}}, {"timestamps", false},
         {"build_error", "no build"}, {"start_error", "no start"}, {"error_after_ms", 12.5},
         {"name_readable", false}, {"transport_readable", false}, {"config_readable", false}, {"colour", "red"}}}},
      {"tap",
       {{"sample_rate", 44100}, {"channels", 1}, {"non_interleaved", true}, {"buffer_frames", 256},
        {"signal", {{"type", "zeros"}}}, {"create_status", 1852797029}, {"create_delay_ms", 5},
        {"asbd", {{"format_id", "aac "}, {"bits_per_channel", 16}, {"sample_rate", 44100.5}}},
        {"asbd_second", {{"channels_per_frame", 3}}}, {"format_status", -1}, {"format_size", 32},
        {"aggregate_status", 1}, {"io_proc_status", 2}, {"io_proc_null", true}, {"start_status", 3},
        {"add_listener_status", 4}, {"stop_status", 5}, {"destroy_io_proc_status", 6},
        {"remove_listener_status", 7}, {"destroy_aggregate_status", 8}, {"destroy_tap_status", 4294967295U},
        {"format_change_after_ms", 100}, {"invalid_host_time_after_ms", 200}, {"null_buffer_after_ms", 300}}}};
  // clang-format on
  auto s = parse_scenario(scenario.dump(), "/base");
  // Has to be an ASSERT: the checks below dereference `s`, which holds no scenario after a failed
  // parse.
  ASSERT_TRUE(s.ok()) << s.error().message();
  // An explicit null clears the "15.1" default, whereas leaving the key out would keep it.
  EXPECT_FALSE(s->os_version);
  EXPECT_EQ(s->default_input, "Mic");
  EXPECT_FALSE(s->default_output);
  EXPECT_FALSE(s->devices_readable);
  EXPECT_FALSE(s->pid_translation);
  EXPECT_EQ(s->pid_object_size, 8U);
  EXPECT_EQ(s->pid_object, 7U);
  // Milliseconds in the file, nanoseconds in the struct: 250 · 1,000,000.
  EXPECT_EQ(s->query_delay_nanos, 250'000'000U);

  const DeviceDef& d = s->devices.at(0);
  // The code is written "usb " with a trailing space, because transports must have exactly four
  // characters.
  EXPECT_EQ(d.transport, kAudioDeviceTransportTypeUSB);
  EXPECT_EQ(d.input_channels, 2);
  EXPECT_EQ(d.sample_rate, 44100U);
  EXPECT_EQ(d.format, SampleFormat::I24);
  EXPECT_EQ(d.buffer_frames, 441U);
  EXPECT_EQ(d.signal.kind, SignalDef::Kind::wav);
  EXPECT_EQ(d.signal.wav_path, "/base/a.wav");  // relative to the scenario's folder
  EXPECT_FALSE(d.timestamps);
  EXPECT_EQ(d.build_error, "no build");
  EXPECT_EQ(d.start_error, "no start");
  // A fraction of a millisecond survives: 12.5 · 1e6 is 12500000.
  EXPECT_EQ(d.error_after_nanos, 12'500'000U);
  EXPECT_FALSE(d.name_readable || d.transport_readable || d.config_readable);

  const TapDef& t = s->tap;
  EXPECT_EQ(t.sample_rate, 44100U);
  EXPECT_EQ(t.channels, 1U);
  EXPECT_TRUE(t.non_interleaved);
  EXPECT_EQ(t.buffer_frames, 256U);
  EXPECT_EQ(t.signal.kind, SignalDef::Kind::zeros);
  EXPECT_EQ(t.create_status, 1852797029);
  EXPECT_EQ(t.create_delay_nanos, 5'000'000U);
  // "format_id" is given as text here; the same key also takes an integer.
  EXPECT_EQ(t.asbd.format_id, fourcc("aac "));
  EXPECT_EQ(t.asbd.bits_per_channel, 16U);
  // The override's rate is a double and keeps the half, unlike the tap's own sample_rate, which
  // accepts integers only.
  EXPECT_EQ(t.asbd.sample_rate, 44100.5);
  // An override key left out stays nullopt and is not read as 0.
  EXPECT_FALSE(t.asbd.format_flags);
  ASSERT_TRUE(t.asbd_second);
  // Parsed independently of "asbd": only the field given in its own object is set.
  EXPECT_EQ(t.asbd_second->channels_per_frame, 3U);
  EXPECT_EQ(t.format_status, -1);
  EXPECT_EQ(t.format_size, 32U);
  EXPECT_EQ(t.aggregate_status, 1);
  EXPECT_EQ(t.io_proc_status, 2);
  EXPECT_TRUE(t.io_proc_null);
  EXPECT_EQ(t.start_status, 3);
  EXPECT_EQ(t.add_listener_status, 4);
  EXPECT_EQ(t.stop_status, 5);
  EXPECT_EQ(t.destroy_io_proc_status, 6);
  EXPECT_EQ(t.remove_listener_status, 7);
  EXPECT_EQ(t.destroy_aggregate_status, 8);
  EXPECT_EQ(t.destroy_tap_status, -1);  // an unsigned FourCC-style value keeps its bits
  // The three delays differ, so a mix-up between these similar optional fields would be noticed.
  EXPECT_EQ(t.format_change_after_nanos, 100'000'000U);
  EXPECT_EQ(t.invalid_host_time_after_nanos, 200'000'000U);
  EXPECT_EQ(t.null_buffer_after_nanos, 300'000'000U);
}

// Each row breaks one rule and expects the message to contain the path of the key, its reason, or
// both.
TEST(ScenarioTest, InvalidScenariosNameTheProblem) {
  struct Case {
    const char* text;
    const char* expected;  // part of the error
  };
  // Some rows sit right at a limit: 4294967296 is one past the largest status accepted, "usb" is
  // one character short and "bltin" one too long. The row with two devices puts its fault in the
  // second, which shows that the index in the path follows the element. "nope" fails for
  // create_status although it has four characters, because statuses are read as integers only.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"devices\": [", "not valid JSON"},
      {"[]", "top level must be an object"},
      {R"({"devices": {}})", "devices: must be an array"},
      {R"({"devices": [3]})", "devices[0]: must be an object"},
      {R"({"devices": [{}]})", "devices[0].name: missing"},
      {R"({"devices": [{"name": 5}]})", "devices[0].name: must be a string"},
      {R"({"devices": [{"name": "a"}, {"name": "b", "input_channels": "2"}]})", "devices[1].input_channels"},
      {R"({"devices": [{"name": "a", "input_channels": -1}]})", "devices[0].input_channels: must be between"},
      {R"({"devices": [{"name": "a", "input_channels": 1.5}]})", "devices[0].input_channels: must be an integer"},
      {R"({"devices": [{"name": "a", "sample_rate": 0}]})", "devices[0].sample_rate"},
      {R"({"devices": [{"name": "a", "buffer_frames": 0}]})", "devices[0].buffer_frames"},
      {R"({"devices": [{"name": "a", "format": "I20"}]})", "devices[0].format: unknown sample format \"I20\""},
      {R"({"devices": [{"name": "a", "format": 16}]})", "devices[0].format"},
      {R"({"devices": [{"name": "a", "transport": "usb"}]})", "devices[0].transport: must be exactly four"},
      {R"({"devices": [{"name": "a", "transport": "bltin"}]})", "devices[0].transport"},
      {R"({"devices": [{"name": "a", "timestamps": "yes"}]})", "devices[0].timestamps"},
      {R"({"devices": [{"name": "a", "error_after_ms": -5}]})", "devices[0].error_after_ms"},
      {R"({"devices": [{"name": "a", "build_error": 1}]})", "devices[0].build_error"},
      {R"({"devices": [{"name": "a", "signal": "sine"}]})", "devices[0].signal: must be an object"},
      {R"({"devices": [{"name": "a", "signal": {}}]})", "devices[0].signal.type: missing"},
      {R"({"devices": [{"name": "a", "signal": {"type": "square"}}]})", "unknown signal type \"square\""},
      {R"({"devices": [{"name": "a", "signal": {"type": "sine", "freq_hz": "440"}}]})", "signal.freq_hz"},
      {R"({"devices": [{"name": "a", "signal": {"type": "wav"}}]})", "signal.path: missing"},
      {R"({"os_version": 15})", "os_version: must be a string or null"},
      {R"({"default_input": 3})", "default_input"},
      {R"({"devices_readable": 0})", "devices_readable: must be true or false"},
      {R"({"tap": []})", "tap: must be an object"},
      {R"({"tap": {"channels": 0}})", "tap.channels"},
      {R"({"tap": {"create_status": "nope"}})", "tap.create_status: must be an integer"},
      {R"({"tap": {"create_status": 4294967296}})", "tap.create_status: must be between"},
      {R"({"tap": {"asbd": 1}})", "tap.asbd: must be an object"},
      {R"({"tap": {"asbd": {"format_id": "lpc"}}})", "tap.asbd.format_id"},
      {R"({"tap": {"asbd_second": {"sample_rate": "fast"}}})", "tap.asbd_second.sample_rate"},
      {R"({"tap": {"io_proc_null": 1}})", "tap.io_proc_null"},
      {R"({"tap": {"format_change_after_ms": "soon"}})", "tap.format_change_after_ms"},
  };
  for (const auto& c : cases) {
    auto s = parse_scenario(c.text, "/base");
    // Stops at the first text that is wrongly accepted, since there would be no error to inspect;
    // a message that merely lacks the expected part lets the remaining rows run.
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_NE(s.error().message().find(c.expected), std::string::npos) << c.text << " gave: " << s.error().message();
  }
}

// The three steps share one path and rewrite the file between loads, so they also show that
// load_scenario reads it afresh on each call.
TEST(ScenarioTest, LoadNamesThePathAndTheReason) {
  testing::ScenarioFile file;
  // Nothing has been written yet, so opening the file must fail.
  auto missing = load_scenario(file.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(file.path()), std::string::npos);
  // The system's text for ENOENT, which shows that the reason for the failed open reaches the
  // message.
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);

  file.write_text(R"({"devices": [{"name": "a", "format": "I20"}]})");
  auto invalid = load_scenario(file.path());
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().message().find(file.path()), std::string::npos);
  // The parser's own reason must survive behind the path prefix.
  EXPECT_NE(invalid.error().message().find("unknown sample format"), std::string::npos);

  // The nested braces build an array holding one device object, whose signal has a relative path.
  file.write({{"devices", {{{"name", "a"}, {"signal", {{"type", "wav"}, {"path", "x.wav"}}}}}}});
  auto valid = load_scenario(file.path());
  ASSERT_TRUE(valid.ok()) << valid.error().message();
  // The folder now comes from the file's location and is not passed in, as it was with "/base" in
  // the tests above.
  EXPECT_EQ(valid->devices[0].signal.wav_path, (file.folder() / "x.wav").string());
}

}  // namespace
}  // namespace tesk::platform::sim

/*
 * Holds the tool table of the MCP server and turns it into the JSON bodies of the initialize and
 * tools/list answers. Each row ties a protocol command to the name, description and read-only flag
 * a host sees; the input schema is derived from the command and the annotations from the flag. A
 * call goes the other way: find_tool maps the name it carries back to a row. The functions only
 * read constant data, so they can be called in any order.
 */
#include "cli/mcp_tools.h"

#include <string>

namespace tesk::cli::mcp {

using nlohmann::json;
using protocol::Command;

// The sentence about the notice describes the refusal worded in consent::kNotAcceptedMessage; keep
// the two in step so that an assistant still recognizes it.
const std::string_view kInstructions =
    "tesk records the user's microphone and the other side of a call on this computer. Start a recording only when "
    "the user directly asks to record now. Never start from calendar context or an inferred meeting. If start "
    "reports that the recording notice is not accepted, ask the user to run tesk-shell in a terminal and accept it "
    "themselves. If start reports that the microphone is sending only digital silence, ask the user to unmute the "
    "microphone or check its input level in the sound settings; never change sound settings yourself. Do not "
    "upload, share or transcribe recordings unless the user asks for that action.";

// The row count is also part of the type declared in the header, so a new row means changing the 8
// in both places. A count larger than the rows given still compiles: the spare element is
// value-initialized and would be listed as a tool with an empty name.
const std::array<Tool, 8> kTools = {{
    {Command::status, "tesk_status",
     "What tesk is doing now: idle or recording, elapsed time, selected devices and whether the microphone hears "
     "anything.",
     true},
    {Command::start, "tesk_start",
     "Start recording. Call only when the user directly asks to record now. Check tesk_status first; if already "
     "recording, report the folder instead. Starts tesk-core first if it is not running. Returns the recording "
     "folder.",
     false},
    {Command::stop, "tesk_stop",
     "Stop the current recording. Returns the folder once both WAV files and meta.json are finalized. mixed.m4a is "
     "also saved when enabled; The response includes tracks, mixed_status (saved, failed or not_created), and "
     "warnings. Saving can take up to five minutes.",
     false},
    {Command::list, "tesk_list",
     "Recent recordings, newest first, with folder, start time, duration, status, tracks, mixed_status and warnings.",
     true},
    {Command::devices, "tesk_devices",
     "Input devices tesk can record from. Virtual devices are flagged and skipped in automatic mode.", true},
    {Command::settings, "tesk_settings",
     "Read microphone and mixed-file preferences. Changes apply to the next recording.", true},
    {Command::set_mixed_file, "tesk_set_mixed_file",
     "Enable or disable saving mixed.m4a alongside the original WAV files. Only when the user asks. Applies to the "
     "next recording.",
     false},
    {Command::set_mic, "tesk_set_mic",
     "Choose the microphone. Only when the user asks. Pass a device name from tesk_devices, or omit name for "
     "automatic (follow the system default).",
     false},
}};

// Returns a copy of the row, which stays cheap because its texts are views of string literals. An
// unknown name gives nullopt.
std::optional<Tool> find_tool(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return tool;
  }
  return std::nullopt;
}

namespace {

json input_schema(Command command) {
  // The empty object is spelled out because a default json value is null, and a tool without
  // arguments still needs an object here.
  json schema = {{"type", "object"}, {"properties", json::object()}};
  switch (command) {
    case Command::list:
      schema["properties"]["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 5}};
      break;
    case Command::set_mixed_file:
      schema["properties"]["enabled"] = {{"type", "boolean"}};
      // Written as json::array so that a list of one string cannot be taken for the string itself.
      schema["required"] = json::array({"enabled"});
      break;
    // Not listed as required: a call without a name selects the automatic microphone.
    case Command::set_mic: schema["properties"]["name"] = {{"type", "string"}}; break;
    // A command added with arguments lands here until it gets a case, and is then advertised as
    // taking none.
    default: break;
  }
  return schema;
}

json annotations(const Tool& tool) {
  // The destructive hint only has meaning for tools that change something, where a host assumes
  // true if it is missing; hence the explicit false below.
  if (tool.read_only) return {{"readOnlyHint", true}};
  return {{"readOnlyHint", false}, {"destructiveHint", false}};
}

}  // namespace

json tool_descriptor(const Tool& tool) {
  return {{"name", std::string(tool.name)},
          {"description", std::string(tool.description)},
          {"inputSchema", input_schema(tool.command)},
          {"annotations", annotations(tool)}};
}

json tool_list() {
  json tools = json::array();
  for (const Tool& tool : kTools) tools.push_back(tool_descriptor(tool));
  return {{"tools", std::move(tools)}};
}

json initialize_result(std::string_view protocol_version) {
  // The version is echoed as given, so the caller decides which one to answer with. The empty
  // "tools" object matters by its presence: it announces that tools are offered.
  return {{"protocolVersion", std::string(protocol_version)},
          {"capabilities", {{"tools", json::object()}}},
          {"serverInfo", {{"name", std::string(kServerName)}, {"version", std::string(kServerVersion)}}},
          {"instructions", std::string(kInstructions)}};
}

}  // namespace tesk::cli::mcp

/*
 * Assembles the line by hand: the argument kind looked up for the command picks the one field that
 * is written, and the other fields are ignored whatever they hold.
 */
#include "protocol/request.h"

#include <nlohmann/json.hpp>

namespace tesk::protocol {
namespace {

// Requests are a few dozen bytes; the buffer grows for long microphone names.
constexpr std::size_t kRequestBufferCapacity = 128;

// Dumping through the library adds the quotes and escapes; the replace handler turns invalid UTF-8
// into U+FFFD, where the default handler would throw.
void append_text(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string Request::to_line() const {
  const Argument argument = info(kind).argument;
  std::string out;
  out.reserve(kRequestBufferCapacity);
  out += R"({"cmd":")";
  out += command_name(kind);
  out += '"';
  if (argument != Argument::none) {
    out += R"(,")";
    out += argument_key(argument);
    out += R"(":)";
  }
  switch (argument) {
    case Argument::mic:
      if (mic) {
        append_text(out, *mic);
      } else {
        out += "null";
      }
      break;
    case Argument::limit: out += std::to_string(limit); break;
    case Argument::enabled: out += enabled ? "true" : "false"; break;
    case Argument::none: break;
  }
  out += '}';
  return out;
}

}  // namespace tesk::protocol

#include "cli/request.h"

#include <nlohmann/json.hpp>

namespace tesk::cli {
namespace {

// Requests are a few dozen bytes; the buffer grows for long microphone names.
constexpr std::size_t kRequestBufferCapacity = 128;

void append_text(std::string& out, const std::string& text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_mic(std::string& out, const std::optional<std::string>& mic) {
  out += R"(,"mic":)";
  if (mic) {
    append_text(out, *mic);
  } else {
    out += "null";
  }
}

}  // namespace

std::string_view command_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::start: return "start";
    case RequestKind::stop: return "stop";
    case RequestKind::status: return "status";
    case RequestKind::list: return "list";
    case RequestKind::devices: return "devices";
    case RequestKind::settings: return "settings";
    case RequestKind::set_mixed_file: return "set_mixed_file";
    case RequestKind::set_mic: return "set_mic";
    case RequestKind::quit: return "quit";
  }
  return "status";
}

std::chrono::seconds receive_timeout(RequestKind kind) {
  switch (kind) {
    case RequestKind::start:
    case RequestKind::quit: return std::chrono::seconds(40);
    case RequestKind::stop: return std::chrono::seconds(330);
    default: return std::chrono::seconds(3);
  }
}

std::string Request::to_line() const {
  std::string out;
  out.reserve(kRequestBufferCapacity);
  out += R"({"cmd":")";
  out += command_name(kind);
  out += '"';
  switch (kind) {
    case RequestKind::start:
    case RequestKind::set_mic: append_mic(out, mic); break;
    case RequestKind::list: out += R"(,"limit":)" + std::to_string(limit); break;
    case RequestKind::set_mixed_file: out += enabled ? R"(,"enabled":true)" : R"(,"enabled":false)"; break;
    default: break;
  }
  out += '}';
  return out;
}

}  // namespace tesk::cli

/*
 * Writes the outer object by hand, so its members keep a fixed order, and leaves the escaping of
 * values to the JSON library.
 */
#include "core/ipc/serialize_response.h"

#include <nlohmann/json.hpp>

#include "core/ipc/protocol.h"

namespace tesk::core::ipc {
namespace {

void append_json(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string serialize_response(const Response& response) {
  std::string out;
  out.reserve(kResponseBufferCapacity);
  try {
    if (response.ok) {
      out += R"({"ok":true,"data":)";
      append_json(out, response.data ? *response.data : nlohmann::json(nullptr));
    } else {
      out += R"({"ok":false,"error":)";
      append_json(out, nlohmann::json(response.error ? *response.error : std::string()));
    }
    out += '}';
  } catch (const nlohmann::json::exception&) {
    // Drops the part already written, such as the opening {"ok":true,"data":, so that no broken
    // JSON is returned.
    out.clear();
  }
  return out;
}

}  // namespace tesk::core::ipc

/*
 * Answers requests from stored state and the device list when an exchange with the core fails.
 * request_or_local tries the core first and turns to local_response only after a failure; the
 * helpers above it convert saved records and recordings to JSON.
 */
#include "cli/local_response.h"

#include "data_store/app_state.h"
#include "data_store/catalogue.h"
#include "data_store/settings.h"
#include "devices/catalogue.h"

namespace tesk::cli {
namespace {

using nlohmann::json;

// A record's text as a generic value (objects sorted); null when it does not convert.
json record_json(const std::string& record) {
  // Parsing with exceptions off marks bad text as discarded, which becomes null here.
  json value = json::parse(record, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

json local_status() {
  const AppState state = AppState::load().value_or(AppState::idle("", ""));
  json data = record_json(state.to_record());
  // Only an object gets the flag: indexing a null would turn it into an object holding nothing
  // else.
  if (data.is_object()) data["core_running"] = false;
  return data;
}

json local_list(std::uint64_t limit) {
  // Starts as an array so that no recordings give [] and not null.
  json list = json::array();
  for (const auto& summary : list_recordings(limit)) list.push_back(summary.to_json());
  return list;
}

}  // namespace

std::optional<Response> local_response(RequestKind kind, std::uint64_t limit, capture::BackendOnDemand& hardware) {
  switch (kind) {
    case RequestKind::status: return Response::success(local_status());
    case RequestKind::list: return Response::success(local_list(limit));
    case RequestKind::devices: {
      // A device error becomes a failure response, not an empty optional, so the caller reports it
      // instead of the not-running text.
      auto list = devices::inputs_json(hardware.get());
      return list ? Response::success(std::move(list).value()) : Response::failure(list.error().message());
    }
    case RequestKind::settings: return Response::success(record_json(Settings::load().to_record()));
    default: return std::nullopt;
  }
}

Response request_or_local(const Request& request, capture::BackendOnDemand& hardware) {
  Exchange exchange = send_with_launch(request);
  if (exchange.ok()) return std::move(exchange.response());
  // Checked before the local answer: a start has none, so the reason for the failed launch would
  // otherwise be lost behind the not-running text.
  if (exchange.failure().kind == FailureKind::launch_failed) return Response::failure(exchange.failure().message);
  if (auto local = local_response(request.kind, request.limit, hardware)) return std::move(*local);
  return Response::failure(std::string(kNotRunningOpenTesk));
}

}  // namespace tesk::cli

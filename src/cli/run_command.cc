#include "cli/run_command.h"

#include "cli/print_response.h"

namespace tesk::cli {
namespace {

void write(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  // A closed pipe only makes the write fail (SIGPIPE is ignored); there is nobody left to tell.
  (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

int show(const Response& response, const parsed::Command& command, std::FILE* out, std::FILE* err, int status) {
  const Printed printed = print_response(response, command.request.kind, command.json);
  write(out, printed.out);
  write(err, printed.err);
  return status;
}

}  // namespace

int run_command(const parsed::Command& command, const CoreLink& link, std::FILE* out, std::FILE* err) {
  const Request& request = command.request;
  Exchange exchange = link.send(request);
  if (exchange.ok()) {
    const Response& response = exchange.response();
    return show(response, command, out, err, response.ok ? kExitOk : kExitRefused);
  }
  // The core may still be finalizing the recording: a local answer would mislead.
  if (request.kind == RequestKind::stop && exchange.failure().is_timeout()) {
    return show(Response::failure(std::string(kStopTimedOut)), command, out, err, kExitRefused);
  }
  // The program that should have started a core failed: its reason, at once.
  if (exchange.failure().kind == FailureKind::launch_failed) {
    return show(Response::failure(exchange.failure().message), command, out, err, kExitUnreachable);
  }
  if (auto local = link.local(request.kind, request.limit)) {
    return show(*local, command, out, err, local->ok ? kExitOk : kExitRefused);
  }
  return show(Response::failure(std::string(kNotRunning)), command, out, err, kExitUnreachable);
}

}  // namespace tesk::cli

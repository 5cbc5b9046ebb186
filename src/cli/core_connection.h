#pragma once
// Talking to tesk-core: one request per fresh connection to "tesk.sock", with a receive timeout
// chosen by the request's kind, and the launch of the desktop shell when a start finds no core.
// Single-threaded and blocking; nothing is kept between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/request.h"
#include "cli/response.h"

namespace tesk::cli {

// Why an exchange failed. The kinds that steer the callers: no socket file, a socket nobody
// listens on, a receive timeout, an answer that is not a valid response.
enum class FailureKind : std::uint8_t {
  not_found,           // no socket file (ENOENT)
  connection_refused,  // a socket file without a listener (ECONNREFUSED)
  would_block,         // the receive timeout expired (EAGAIN)
  timed_out,           // the receive timeout expired (ETIMEDOUT)
  invalid_data,        // the answer is not a valid Response (also an empty answer)
  invalid_input,       // the socket path does not fit the socket address or holds a NUL byte
  write_zero,          // a write accepted no bytes
  launch_failed,       // a start found no core, and the program that should start one failed
  other,               // any other system error
};

struct Failure {
  FailureKind kind = FailureKind::other;
  std::string message;  // for diagnostics only; callers show their own texts, except for
                        // launch_failed, whose message says why no core could be started

  // The receive timeout expired.
  [[nodiscard]] bool is_timeout() const { return kind == FailureKind::would_block || kind == FailureKind::timed_out; }
  // Nobody is there to answer: the cases in which a start launches the shell.
  [[nodiscard]] bool is_absent_core() const {
    return kind == FailureKind::not_found || kind == FailureKind::connection_refused;
  }
};

// A response or why there is none.
class Exchange {
 public:
  Exchange(Response response) : response_(std::move(response)) {}  // NOLINT: implicit by design
  Exchange(Failure failure) : failure_(std::move(failure)) {}      // NOLINT

  [[nodiscard]] bool ok() const { return response_.has_value(); }
  [[nodiscard]] const Response& response() const { return *response_; }
  [[nodiscard]] Response& response() { return *response_; }
  [[nodiscard]] const Failure& failure() const { return failure_; }

 private:
  std::optional<Response> response_;
  Failure failure_;
};

// One exchange with the core at "tesk.sock" in the data directory, waiting at most the kind's
// receive timeout for the answer.
Exchange send_request(const Request& request);
// The same against an explicit socket and receive timeout (whole seconds are what the client
// uses; tests pass shorter ones).
Exchange send_request(const Request& request, const std::filesystem::path& socket,
                      std::chrono::milliseconds receive_timeout);

// How a start brings up an absent core: a program run to completion (it must return at once,
// leaving the shell and core running), then the socket probed until it accepts.
struct Launcher {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::chrono::milliseconds wait{15000};
  std::chrono::milliseconds probe_interval{200};

  // "tesk-shell --background" from the folder of the running executable.
  static Launcher beside_executable();
};

// send_request, and for a start that found no core (no socket file or nobody listening): run the
// launcher, wait for the socket to accept, and send again on a new connection. A launcher that
// cannot run or fails gives a launch_failed failure at once, with the last line the launched
// program wrote on standard error; without a launcher, or when no core listens within its wait,
// the first failure is returned.
Exchange send_with_launch(const Request& request, const Launcher& launcher = Launcher::beside_executable());

// Probes the socket once: true when a connection is accepted (it is closed at once).
bool core_listening(const std::filesystem::path& socket);

}  // namespace tesk::cli

/*
 * Turns system error texts, signal numbers, process ends and failed requests into phrases for the
 * user. The functions keep no state; no_answer_in_words passes a failure's message through
 * without_os_codes. Cases with a wording of their own are tested first, and a general phrase is
 * left for the rest.
 */
#include "shell/wording.h"

#include <signal.h>
#include <string.h>

#include <cctype>

namespace tesk::shell {

std::string without_os_codes(std::string_view text) {
  static constexpr std::string_view kOpen = " (os error ";
  std::string out;
  for (;;) {
    const auto at = text.find(kOpen);
    if (at == std::string_view::npos) break;
    std::size_t end = at + kOpen.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    // A code needs at least one digit and the closing parenthesis. Otherwise the text up to `end`
    // is kept and the search goes on behind it, so each round shortens `text` and "odd (os error
    // x)" comes back whole.
    const bool code = end > at + kOpen.size() && end < text.size() && text[end] == ')';
    out += text.substr(0, code ? at : end);
    text.remove_prefix(code ? end + 1 : end);
  }
  return out + std::string(text);
}

std::string signal_in_words(int signal) {
  switch (signal) {
    case SIGINT: return "Interrupted";
    case SIGTERM: return "Asked to end";
    case SIGHUP: return "The terminal was closed";
    default: break;
  }
  // The abbreviation comes without its "SIG", as in "USR1", and is null for a number that names no
  // signal.
  const char* abbrev = sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("Ended by a signal (SIG") + abbrev + ")" : "Ended by a signal";
}

std::string exit_in_words(const ExitStatus& status) {
  if (const auto code = status.code()) return "it exited with status " + std::to_string(*code);
  if (const auto signal = status.signal()) {
    switch (*signal) {
      case SIGKILL: return "it was killed";
      case SIGSEGV:
      case SIGBUS:
      case SIGILL:
      case SIGFPE:
      case SIGABRT: return "it crashed";
      default: break;
    }
    const char* abbrev = sigabbrev_np(*signal);
    return abbrev != nullptr ? std::string("it was ended by a signal (SIG") + abbrev + ")" : "it was ended by a signal";
  }
  return "for an unknown reason";
}

std::string no_answer_in_words(const cli::Failure& failure) {
  if (failure.is_absent_core()) return "tesk-core is not answering yet; try again in a moment.";
  if (failure.is_timeout()) {
    return "tesk-core did not answer in time; it may still be working. Watch the status line before retrying.";
  }
  if (failure.kind == cli::FailureKind::invalid_data) return "tesk-core's answer could not be read.";
  return "No answer from tesk-core (" + without_os_codes(failure.message) + ").";
}

}  // namespace tesk::shell

#include "recorder/system_open_error.h"

#include <string>

namespace tesk::recorder {

Error system_open_error(const Error& error) {
  const std::string& text = error.message();
  // 'nope' is the status text of the system's permission refusal.
  if (text.find("'nope'") != std::string::npos) {
    return error.context("System Audio Recording permission is required: " + text);
  }
  return error.context("could not start system audio capture: " + text);
}

}  // namespace tesk::recorder

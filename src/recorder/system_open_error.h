#pragma once
// The user-facing error of a system-audio capture that did not open.

#include "base/error.h"

namespace tesk::recorder {

// "System Audio Recording permission is required: …" when the system refused permission (the
// quoted status 'nope' in the capture's text), otherwise "could not start system audio capture:
// …". The capture's error stays as the cause.
Error system_open_error(const Error& error);

}  // namespace tesk::recorder

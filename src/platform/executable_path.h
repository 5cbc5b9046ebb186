#pragma once
// Where the running program lives: the programs find each other and the backend module beside it.

#include <filesystem>

#include "base/error.h"

namespace tesk::platform {

// The running executable's path with symbolic links and relative parts resolved
// (realpath of /proc/self/exe on Linux).
Result<std::filesystem::path> executable_path();

}  // namespace tesk::platform

#pragma once
// The recording notice the user reads and accepts before tesk records anything (notice
// version 1: a changed text needs a new version number).

#include <filesystem>
#include <string>

namespace tesk::shell {

// The notice, naming `recordings` as the place where recordings are kept. Ends with a newline.
std::string notice_text(const std::filesystem::path& recordings);

}  // namespace tesk::shell

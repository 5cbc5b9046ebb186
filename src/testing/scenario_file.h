#pragma once
// Writing the simulated hardware's scenario file (the format of src/platform/sim/scenario.h).
// The simulation re-reads the file at every query, so it is replaced atomically: a reader sees
// the old hardware or the new, never a half-written file. Header-only, so the harnesses and
// benchmarks that do not link the test support library write it the same way.

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tesk::testing {

// Writes `scenario` to `path` (written aside in the same folder, then renamed over it).
inline void write_scenario(const std::filesystem::path& path, const nlohmann::json& scenario) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << scenario.dump(2);
    if (!out) throw std::runtime_error("could not write the scenario " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace tesk::testing

/*
 * Gives a test a scenario file and WAV files inside a temporary folder that lives as long as the
 * object. The constructor makes the folder, the write methods fill it, and the destructor deletes
 * it with its contents, so returned paths are useful only while the object exists. Copying is
 * disabled, since two owners would both delete the same folder.
 */
#pragma once
// Helpers for the simulation's tests: a scenario file in a private temporary folder and WAV files.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesk::platform::sim::testing {

class ScenarioFile {
 public:
  ScenarioFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tesk-sim-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `tmpl` holds the real folder name only after this
    // call succeeds.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = tmpl;
  }
  // Delegating first means the object counts as constructed before write() runs, so the folder is
  // still removed if write() throws.
  explicit ScenarioFile(const nlohmann::json& scenario) : ScenarioFile() { write(scenario); }
  ~ScenarioFile() {
    std::error_code ec;
    // The error_code overload reports a failed removal in `ec` instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(folder_, ec);
  }
  ScenarioFile(const ScenarioFile&) = delete;
  ScenarioFile& operator=(const ScenarioFile&) = delete;

  [[nodiscard]] std::string path() const { return (folder_ / "scenario.json").string(); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }

  // Replaces the scenario as a running program would see it: written aside, then renamed.
  void write(const nlohmann::json& scenario) const { write_text(scenario.dump()); }
  void write_text(const std::string& text) const {
    // Sharing the target's folder keeps both names on one filesystem, which rename needs to swap
    // the file in one step.
    const auto aside = folder_ / "scenario.json.tmp";
    std::ofstream(aside, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(aside, path());
  }

  // A 16-bit PCM WAV file of interleaved `samples`; returns its path.
  [[nodiscard]] std::string write_wav(const std::string& name, const std::vector<std::int16_t>& samples,
                                      std::uint16_t channels = 1, std::uint32_t rate = 48000,
                                      std::uint16_t bits = 16) const {
    std::string bytes = "RIFF";
    const auto u32 = [&bytes](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto u16 = [&bytes](std::uint16_t v) {
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>(v >> 8));
    };
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the fmt chunk and 8
    // of the data header make 36. With 480 samples the data is 960 bytes and this field is 996.
    u32(36 + data_size);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // `bits` changes only the header fields; samples are written as two bytes whatever it says.
    // The defaults give 48000 * 1 * 16 / 8 = 96000 bytes per second.
    u32(rate * channels * bits / 8);
    u16(static_cast<std::uint16_t>(channels * bits / 8));
    u16(bits);
    bytes += "data";
    u32(data_size);
    for (const std::int16_t s : samples) u16(static_cast<std::uint16_t>(s));
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path.string();
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace tesk::platform::sim::testing

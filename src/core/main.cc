// tesk-core: the background service. It takes no arguments: what it records is asked for over
// its socket. Everything happens in run_core().
#include <cstdio>
#include <string_view>

#include "base/version.h"
#include "core/core_main.h"

namespace {

constexpr std::string_view kUsage = "usage: tesk-core [--help | --version]\n";
constexpr std::string_view kHelp =
    "usage: tesk-core [--help | --version]\n"
    "\n"
    "tesk-core is tesk's recording service. tesk-shell starts it (tesk-cli start launches\n"
    "tesk-shell --background when none runs), and it runs as long as the program that started it.\n"
    "It takes no arguments: drive it with tesk-cli or tesk-shell.\n";

void write(std::FILE* stream, std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 1) return tesk::core::run_core();
  // Any argument means the service is not what was asked for: it never starts on one.
  const std::string_view first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    write(stdout, kHelp);
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::printf("tesk-core %.*s\n", static_cast<int>(tesk::kVersion.size()), tesk::kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "tesk-core: takes no arguments (got \"%s\")\n", argv[1]);
  write(stderr, kUsage);
  return 64;
}

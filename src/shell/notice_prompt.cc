#include "shell/notice_prompt.h"

#include <unistd.h>

#include <cctype>
#include <optional>
#include <string>

#include "base/file_util.h"
#include "shell/notice_text.h"

namespace tesk::shell {
namespace {

constexpr std::string_view kQuestion = "Type \"yes\" to accept and continue, or \"no\" to decline: ";
constexpr std::string_view kAskAgain = "Please type \"yes\" to accept or \"no\" to decline: ";

// A long enough answer is neither "yes" nor "no" whatever follows; the rest of the line is not kept.
constexpr std::size_t kMaxAnswer = 64;

// One line from `fd`, byte by byte so nothing after it is consumed; nothing at the end of the
// input before any byte or on a read error.
std::optional<std::string> read_line(int fd) {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
    const ssize_t n = file::retry_eintr([&] { return ::read(fd, &c, 1); });
    if (n < 0) return std::nullopt;
    if (n == 0) return any ? std::optional<std::string>(line) : std::nullopt;
    any = true;
    if (c == '\n') return line;
    if (line.size() < kMaxAnswer) line.push_back(c);
  }
}

std::string trimmed_lower(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i)
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  return out;
}

}  // namespace

bool ask_to_accept_notice(int in, int out, const std::filesystem::path& recordings) {
  (void)file::write_all(out, notice_text(recordings) + "\n" + std::string(kQuestion));
  for (;;) {
    const auto answer = read_line(in);
    if (!answer) {
      (void)file::write_all(out, "\n");
      return false;
    }
    const std::string word = trimmed_lower(*answer);
    if (word == "yes") return true;
    if (word == "no") return false;
    (void)file::write_all(out, std::string(kAskAgain));
  }
}

}  // namespace tesk::shell

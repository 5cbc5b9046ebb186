#include "testing/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace tesk::testing {

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  pid_t pgrp = 0;
  rest >> st.state >> st.ppid >> pgrp >> st.session;
  return st;
}

bool ended(pid_t pid) {
  const auto st = proc_stat(pid);
  return !st || st->state == 'Z' || st->state == 'X';
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (const auto st = proc_stat(pid); st && st->ppid == parent) pids.push_back(pid);
  }
  return pids;
}

void kill_descendants() {
  for (int round = 0; round < 10; ++round) {
    std::vector<pid_t> all;
    std::vector<pid_t> frontier = children_of(::getpid());
    while (!frontier.empty()) {
      const pid_t pid = frontier.back();
      frontier.pop_back();
      all.push_back(pid);
      for (pid_t child : children_of(pid)) frontier.push_back(child);
    }
    if (all.empty()) return;
    for (pid_t pid : all) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Killed grandchildren are handed to us only once their parents are gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace tesk::testing

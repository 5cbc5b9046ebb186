/*
 * Runs programs with captured output, and finds and kills processes by reading /proc. run_program
 * forks, drains both pipes until they close or time runs out, then reaps the child. The other
 * functions build on proc_stat: children_of scans /proc for a parent's pid, and kill_descendants
 * walks that relation down from this process.
 */
#include "testing/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace tesk::testing {

namespace {

// The pointers borrow from `strings`, which must outlive the result and stay unchanged; the final
// null ends the list for execve.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment, std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // Both arrays are built before the fork, so the child allocates no memory, which could deadlock
  // if another thread held the allocator's lock.
  const auto argv = c_strings(argv_strings);
  const auto envp = c_strings(environment);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive execve while the original
    // pipe ends close.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Ran run;
  // Both streams are polled together: reading one to its end first could leave the program blocked
  // on a full pipe for the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms timeout brings the loop back to the deadline check when the program is silent.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        // poll skips negative descriptors, so a closed stream is no longer reported.
        f.fd = -1;
        --open_fds;
      } else {
        (&f == &fds[0] ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // A stream still open means the limit passed. A background process holding it causes this too,
  // even if the program itself has exited; the kill then changes nothing and the real exit status
  // is kept.
  if (open_fds > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
  // Read with read(2): a process that ends between the open and the read makes the read fail
  // (ESRCH), which a stream would throw for.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  // The name may itself hold spaces and parentheses, hence the first '(' and the last ')': "42 (a)
  // b) S 1 42 42" gives comm "a) b", state S, parent 1 and session 42.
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
  std::error_code ec;  // processes come and go while the folder is read
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (const auto st = proc_stat(pid); st && st->ppid == parent) pids.push_back(pid);
  }
  return pids;
}

// Lists the whole tree before killing, because children of a dead process get a new parent and
// could no longer be found under it. Later rounds catch processes started meanwhile. waitpid(-1)
// reaps any child of this process, whoever started it.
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

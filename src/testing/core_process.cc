/*
 * Runs a program as a child of a test and sees that it is reaped. A CoreCommand prepares its
 * strings and pointers before the fork, exec() uses them in the child, and a CoreProcess owns the
 * resulting pid. The pid becomes -1 once the child is reaped, so no later signal can reach another
 * process that was given the same number.
 */
#include "testing/core_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "testing/wait.h"

namespace tesk::testing {

CoreCommand::CoreCommand(std::filesystem::path program, const std::filesystem::path& home, CoreAudio audio,
                         std::vector<std::string> extra_env, CoreOutput output)
    : program_(program.string()), log_(output.log.string()), dies_with_test_(output.dies_with_test) {
  env_ = {"HOME=" + home.string(), "TESK_AUDIO=" + audio.setting, "PATH=/usr/bin:/bin"};
  for (auto& e : extra_env) env_.push_back(std::move(e));
  // These pointers lead into the strings of env_, so they are taken only after its last push_back,
  // which could have moved them.
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void CoreCommand::exec() const {
  if (dies_with_test_) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int null = ::open("/dev/null", O_RDWR);
  const int out = log_.empty() ? null : ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  char* const argv[] = {const_cast<char*>(program_.c_str()), nullptr};
  ::execve(program_.c_str(), argv, envp_.data());
  ::_exit(127);
}

CoreProcess::CoreProcess(CoreProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

CoreProcess& CoreProcess::operator=(CoreProcess&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

CoreProcess CoreProcess::start(const CoreCommand& command) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // exec() does not return, so only the parent goes on to the next line.
  if (pid == 0) command.exec();
  return CoreProcess(pid);
}

std::optional<int> CoreProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  std::optional<int> exit_status;
  wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137, as in a shell.
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout, std::chrono::milliseconds(10));
  if (exit_status) pid_ = -1;
  return exit_status;
}

std::optional<int> CoreProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  return wait_exit(timeout);
}

void CoreProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tesk::testing

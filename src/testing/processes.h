#pragma once
// Running a program to its end, and looking at and cleaning up the processes a test started,
// through /proc. Tests that start programs which detach make themselves the subreaper, so
// orphans come back to them.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tesk::testing {

// How a program run by run_program ended: its exit status (128 + signal when killed, -1 when it
// could not be started) and what it wrote on each stream.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` and exactly `environment` ("NAME=value"), standard input on
// /dev/null, collecting both output streams until they close; killed after `limit`.
Ran run_program(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment, std::chrono::milliseconds limit);

// The fields of /proc/PID/stat that tests look at.
struct ProcStat {
  std::string comm;
  char state = '?';
  pid_t ppid = 0;
  pid_t session = 0;
};

// Nothing when the process is gone.
std::optional<ProcStat> proc_stat(pid_t pid);

// A process that has ended (gone, or a zombie waiting for its parent).
bool ended(pid_t pid);

// The processes whose parent is `parent`, zombies included.
std::vector<pid_t> children_of(pid_t parent);

// Kills every descendant of this process and reaps what comes back to it, until none is left
// (bounded: a few rounds).
void kill_descendants();

}  // namespace tesk::testing

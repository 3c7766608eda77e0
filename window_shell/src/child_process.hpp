#pragma once
// Starting child processes: only the descriptors asked for are inherited, optionally in a
// process group of their own and ended with their parent.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pavo/result.hpp"

namespace window_shell {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  // (descriptor in this process, number in the child), for numbers above 2
  std::vector<std::pair<int, int>> extra_fds;
  bool own_process_group = false;
  bool die_with_parent = false;
  int stdout_fd = -1;  // -1: the null device
  int stderr_fd = -1;  // -1: the null device
  // Variables set (or replaced) in the child's environment; the rest is this process's.
  std::vector<std::pair<std::string, std::string>> env;
};

// Starts the program; fails with a message when it cannot be executed.
[[nodiscard]] pavo::Result<pid_t> spawn(const SpawnOptions& options);

// Waits up to `limit` for the child to end; true when it did (it is then reaped).
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

// Reaps the child on a thread of its own, so that it leaves no zombie.
void reap_in_background(pid_t pid);

// The full path of an executable: as given when it has a slash, else looked up on PATH.
[[nodiscard]] pavo::Result<std::string> find_executable(const std::string& name);

}  // namespace window_shell

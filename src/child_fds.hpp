#pragma once
// Starting helper processes that inherit only standard input, output and error.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pavo/result.hpp"

namespace child_fds {

// A process to start: the program (a path, or a bare name looked up on PATH) and its arguments.
// Standard input, output and error go to the null device; the environment and the working
// folder are the caller's. Hooks run in the new process just before the program is loaded and
// may use only async-signal-safe calls.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::function<void()>> before_exec;
};

// How many descriptors the hook of `inherit_only_stdio` looks at, from the system's open-files
// maximum: 1024 when it is unknown (0 or negative), at most 65536.
std::int32_t descriptor_limit(long open_max);

// Installs a hook that marks every descriptor from 3 up to the limit close-on-exec in the new
// process, so none of the caller's files, sockets or locks reaches it.
void inherit_only_stdio(Command& command);

// Starts the command as a child of the caller, which collects it once it has ended (waitpid).
// Returns its id, or the operating system's error text when it could not be started.
[[nodiscard]] pavo::Result<pid_t> spawn(const Command& command);

// Starts the command and lets it go: it is never waited for or signalled, and its id is not
// even known to the caller. A short-lived intermediate process starts it and ends at once, so
// the started process belongs to init (or the nearest child subreaper), which collects it when
// it ends; the caller waits only for the intermediate. Returns the operating system's error
// text when it could not be started, its program not loaded included.
[[nodiscard]] pavo::Result<void> spawn_released(const Command& command);

}  // namespace child_fds

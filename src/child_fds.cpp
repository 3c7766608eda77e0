#include "child_fds.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "pavo/unique_fd.hpp"

extern char** environ;

namespace child_fds {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to execute: `program` itself when it holds a "/", else the first executable file of
// that name on PATH, as a shell would find it. The error is an errno value.
std::expected<std::string, int> resolve(const std::string& program) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) error = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

[[noreturn]] void write_errno_and_exit(int pipe_fd, int error) {
  const char* p = reinterpret_cast<const char*>(&error);
  size_t left = sizeof error;
  while (left > 0) {
    ssize_t n = ::write(pipe_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(127);
}

// What a start needs, prepared in the caller, where memory may still be allocated.
struct Prepared {
  std::string path;
  std::vector<char*> argv;
  pavo::UniqueFd null_fd;
  pavo::UniqueFd report_read;   // the start's errno arrives here; end of file means loaded
  pavo::UniqueFd report_write;  // close-on-exec: closed by the program's loading
};

pavo::Result<Prepared> prepare(const Command& command) {
  auto path = resolve(command.program);
  if (!path) return pavo::fail(std::strerror(path.error()));
  Prepared prepared{*std::move(path), {}, pavo::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)), {}, {}};
  if (prepared.null_fd.get() < 0) return pavo::fail(std::strerror(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return pavo::fail(std::strerror(errno));
  prepared.report_read = pavo::UniqueFd(report[0]);
  prepared.report_write = pavo::UniqueFd(report[1]);
  prepared.argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) prepared.argv.push_back(const_cast<char*>(arg.c_str()));
  prepared.argv.push_back(nullptr);
  return prepared;
}

// In the new process: standard descriptors on the null device, no signal blocked, the hooks,
// then the program. Async-signal-safe calls only; does not return.
[[noreturn]] void become(const Command& command, const Prepared& prepared) {
  for (int target = 0; target <= 2; ++target) {
    // When the shell itself started without that standard descriptor, the null device took
    // its number: keep it open across the exec instead of duplicating it onto itself.
    const int done = prepared.null_fd.get() == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(prepared.null_fd.get(), target);
    if (done < 0) write_errno_and_exit(prepared.report_write.get(), errno);
  }
  // Worker threads run with signals blocked; the program starts with none blocked and
  // SIGPIPE at its default.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  for (const auto& hook : command.before_exec) hook();
  ::execve(prepared.path.c_str(), prepared.argv.data(), environ);
  write_errno_and_exit(prepared.report_write.get(), errno);
}

void wait_for(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The errno a start reported, or 0 once every copy of the write end is closed without one.
int reported_error(Prepared& prepared) {
  prepared.report_write.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(prepared.report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

std::int32_t descriptor_limit(long open_max) {
  if (open_max <= 0) return 1024;
  if (open_max >= 65536) return 65536;
  return static_cast<std::int32_t>(open_max);
}

void inherit_only_stdio(Command& command) {
  const std::int32_t limit = descriptor_limit(::sysconf(_SC_OPEN_MAX));
  command.before_exec.emplace_back([limit] {
    for (std::int32_t fd = 3; fd < limit; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC)) continue;
      (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  });
}

pavo::Result<pid_t> spawn(const Command& command) {
  auto prepared = prepare(command);
  if (!prepared) return pavo::fail(prepared.error());
  pid_t pid = ::fork();
  if (pid < 0) return pavo::fail(std::strerror(errno));
  if (pid == 0) become(command, *prepared);
  if (int error = reported_error(*prepared); error != 0) {
    wait_for(pid);
    return pavo::fail(std::strerror(error));
  }
  return pid;
}

pavo::Result<void> spawn_released(const Command& command) {
  auto prepared = prepare(command);
  if (!prepared) return pavo::fail(prepared.error());
  pid_t intermediate = ::fork();
  if (intermediate < 0) return pavo::fail(std::strerror(errno));
  if (intermediate == 0) {
    // _Fork: this copy of a threaded caller must not run the caller's fork handlers again.
    pid_t pid = ::_Fork();
    if (pid == 0) become(command, *prepared);
    if (pid < 0) write_errno_and_exit(prepared->report_write.get(), errno);
    ::_exit(0);
  }
  // The intermediate only starts the process and ends: this wait is as short as a fork.
  wait_for(intermediate);
  if (int error = reported_error(*prepared); error != 0) return pavo::fail(std::strerror(error));
  return {};
}

}  // namespace child_fds

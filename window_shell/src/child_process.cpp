/*
 * Finds programs on the search path, starts them with fork and execve in a prepared environment
 * and descriptor layout, and waits for or reaps them. spawn resolves the program through
 * find_executable and builds argv and envp before forking, so the child only makes
 * async-signal-safe calls. It copies each descriptor above every target number, then in the child
 * moves them into place with dup2, closes the rest and execs. A close-on-exec pipe carries errno
 * back when dup2 or exec fails. wait_for_exit polls a child against a deadline, and
 * reap_in_background collects its status on a detached thread.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "pavo/unique_fd.hpp"

extern char** environ;

namespace window_shell {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Moves every descriptor the child needs above the numbers it will finally use, so that the
// final dup2 calls cannot overwrite one another.
int lift(int fd, int floor) { return ::fcntl(fd, F_DUPFD_CLOEXEC, floor); }

}  // namespace

pavo::Result<std::string> find_executable(const std::string& name) {
  if (name.empty()) return pavo::fail("no program given");
  // A name containing a slash is taken as a path and checked as it stands, never searched for.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return pavo::fail(name + ": " + errno_text(errno));
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // Using `<=` lets a trailing colon yield one last empty entry: for "/bin:", after "/bin" start
  // is 5, equal to the size, so dir is "" and becomes ".".
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    std::error_code ec;
    // Directories usually pass the X_OK test through their search permission, so they are ruled
    // out separately.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
      return candidate;
    start = end + 1;
  }
  return pavo::fail(name + ": not found on the search path");
}

pavo::Result<pid_t> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return pavo::fail("no program given");
  auto program = find_executable(options.argv[0]);
  if (!program) return pavo::fail(program.error());

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child's environment, made before the fork: this process's, with the given variables
  // replaced or added.
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : options.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    // The '=' check keeps a variable named HOME from replacing "HOMEDIR=…"; only an exact name
    // before '=' counts.
    for (const auto& [name, value] : options.env)
      replaced = replaced || (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=');
    if (!replaced) envp.push_back(*entry);
  }
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pavo::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return pavo::fail("open /dev/null: " + errno_text(errno));

  // Every descriptor that the child keeps, lifted above the highest target number.
  int floor = 3;
  // With an extra descriptor targeting 5, floor becomes 6, so every copy lands at 6 or above and
  // no dup2 onto 0..5 can clobber a copy still to be moved.
  for (const auto& [from, to] : options.extra_fds) floor = std::max(floor, to + 1);
  std::vector<std::pair<pavo::UniqueFd, int>> plan;  // (lifted descriptor, target number)
  auto add = [&](int from, int to) -> bool {
    int lifted = lift(from, floor);
    if (lifted < 0) return false;
    plan.emplace_back(pavo::UniqueFd(lifted), to);
    return true;
  };
  // Standard input is always /dev/null; standard output and error fall back to it when their
  // descriptor is negative.
  bool ok = add(null_fd.get(), 0) && add(options.stdout_fd >= 0 ? options.stdout_fd : null_fd.get(), 1) &&
            add(options.stderr_fd >= 0 ? options.stderr_fd : null_fd.get(), 2);
  for (const auto& [from, to] : options.extra_fds) ok = ok && add(from, to);
  if (!ok) return pavo::fail("dup: " + errno_text(errno));
  int max_target = 2;
  for (const auto& p : plan) max_target = std::max(max_target, p.second);

  // Reports a failed exec back to the parent: the pipe closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return pavo::fail("pipe: " + errno_text(errno));
  pavo::UniqueFd report_read(report[0]);
  // The write end is moved above floor as well, so no dup2 target can overwrite it in the child.
  pavo::UniqueFd report_write(lift(report[1], floor));
  ::close(report[1]);
  if (!report_write) return pavo::fail("dup: " + errno_text(errno));

  std::vector<std::pair<int, int>> moves;
  for (const auto& p : plan) moves.emplace_back(p.first.get(), p.second);
  // The parent's pid is taken before the fork so the child can tell whether its parent already
  // died.
  const pid_t parent = ::getpid();
  const char* path = program->c_str();
  const int report_fd = report_write.get();

  pid_t pid = ::fork();
  if (pid < 0) return pavo::fail("fork: " + errno_text(errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before prctl ran, the death signal will never come, so the child quits
      // at once.
      if (::getppid() != parent) ::_exit(127);
    }
    if (options.own_process_group) ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, nullptr);  // ignored here, not in the program started
    for (const auto& [from, to] : moves) {
      if (::dup2(from, to) < 0) {
        int err = errno;
        (void)!::write(report_fd, &err, sizeof err);
        ::_exit(127);
      }
    }
    // Everything above the child's own numbers goes, except the report pipe (close-on-exec).
    int wfd = report_fd;
    // Closes around the report descriptor: with max_target 2 and wfd 7, this closes 3..6 and the
    // next call closes 8 upward.
    if (wfd > max_target + 1) ::syscall(SYS_close_range, max_target + 1, wfd - 1, 0);
    ::syscall(SYS_close_range, wfd + 1, ~0U, 0);
    ::execve(path, argv.data(), envp.data());
    int err = errno;
    (void)!::write(wfd, &err, sizeof err);
    ::_exit(127);
  }
  // The parent drops its write end so the read below sees end of file once the child's copy closes
  // on a successful exec.
  report_write.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A full int means dup2 or exec failed and the child is exiting with 127; it is reaped here.
  // Zero bytes means exec succeeded.
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return pavo::fail(*program + ": " + errno_text(err));
  }
  // Parent and child both set the group, so it exists whichever runs first.
  if (options.own_process_group) ::setpgid(pid, pid);  // closes the race with the child
  return pid;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD, a child already reaped elsewhere, counts as exited, with status left 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int st;
    // Retries only on EINTR; the detached thread keeps the caller from ever waiting.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace window_shell

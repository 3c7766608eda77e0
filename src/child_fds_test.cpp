#include "child_fds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bridge_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace child_fds {
namespace {

using mail_desktop_bridge::testing::read_file;
using mail_desktop_bridge::testing::ScopedEnv;
using mail_desktop_bridge::testing::TempDir;

constexpr const char* kProbeOut = "PAVO_CHILD_FDS_PROBE_OUT";

// Not a test of its own: the body of the process that the tests below start. It records which
// descriptors it was given, where 0-2 lead and which signals are blocked.
TEST(ChildFdsProbe, Report) {
  const char* out = std::getenv(kProbeOut);
  if (!out) GTEST_SKIP() << "runs only as a started child";
  std::string fds;
  DIR* dir = ::opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(dir)) continue;
    fds += std::string(e->d_name) + " ";
  }
  ::closedir(dir);
  std::string stdio;
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    stdio += std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + " ";
  }
  std::string blocked;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigBlk:")) blocked = line.substr(line.find_first_not_of(" \t", 7));
  // Complete when it appears, and with the id of its writer beside it: a process started
  // released is not the test's child to wait for.
  const std::string part = std::string(out) + ".part";
  std::ofstream(part) << "fds: " << fds << "\nstdio: " << stdio << "\nblocked: " << blocked << "\n";
  std::ofstream(std::string(out) + ".pid") << ::getpid() << "\n";
  std::filesystem::rename(part, out);
}

enum class Start { child, released };

// Waits until the probe started released has written its report and ended.
void wait_for_released_probe(const std::filesystem::path& report) {
  using namespace std::chrono_literals;
  for (int waited_ms = 0; waited_ms < 10000 && !std::filesystem::exists(report); waited_ms += 10)
    std::this_thread::sleep_for(10ms);
  const std::string pid = read_file(report.string() + ".pid");
  const auto running = [&] {
    const std::string stat = read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  };
  for (int waited_ms = 0; waited_ms < 10000 && !pid.empty() && running(); waited_ms += 10)
    std::this_thread::sleep_for(10ms);
}

// Starts this test program as the probe, from a thread with every signal blocked and with a
// descriptor open that is not close-on-exec (its number goes to `leaked_fd`); returns the
// probe's report.
std::string run_probe(bool only_stdio, int* leaked_fd = nullptr, Start start = Start::child) {
  TempDir dir;
  ScopedEnv out(kProbeOut, (dir / "report").string());
  int leaked = ::open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
  EXPECT_GT(leaked, 2);
  if (leaked_fd) *leaked_fd = leaked;
  Command command{"/proc/self/exe", {"--gtest_filter=ChildFdsProbe.Report"}, {}};
  if (only_stdio) inherit_only_stdio(command);
  pavo::Result<pid_t> pid = pavo::fail("not started");
  std::thread([&] {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    if (start == Start::child) {
      pid = spawn(command);
    } else if (auto started = spawn_released(command)) {
      pid = 0;
    } else {
      pid = pavo::fail(started.error());
    }
  }).join();
  ::close(leaked);
  if (!pid) return "spawn failed: " + pid.error();
  if (start == Start::released) {
    wait_for_released_probe(dir / "report");
    return read_file(dir / "report");
  }
  int status = 0;
  ::waitpid(*pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read_file(dir / "report");
}

TEST(ChildFds, StartedProcessHoldsOnlyStdioOnTheNullDevice) {
  for (Start start : {Start::child, Start::released})
    EXPECT_EQ(run_probe(true, nullptr, start),
              "fds: 0 1 2 \nstdio: /dev/null /dev/null /dev/null \nblocked: 0000000000000000\n")
        << (start == Start::child ? "child" : "released");
}

TEST(ChildFds, StandardInputIsTheNullDeviceEvenWhenTheCallerHasNone) {
  TempDir dir;
  ScopedEnv out(kProbeOut, (dir / "report").string());
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 3);
  ::close(0);  // the null device the start opens now gets number 0
  Command command{"/proc/self/exe", {"--gtest_filter=ChildFdsProbe.Report"}, {}};
  inherit_only_stdio(command);
  auto pid = spawn(command);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ::waitpid(*pid, &status, 0);
  EXPECT_NE(read_file(dir / "report").find("stdio: /dev/null /dev/null /dev/null \n"), std::string::npos)
      << read_file(dir / "report");
}

TEST(ChildFds, WithoutTheHookTheOpenDescriptorLeaks) {
  // Shows that the probe sees what the hook keeps away.
  int leaked = -1;
  std::string report = run_probe(false, &leaked);
  EXPECT_NE(report.find(" " + std::to_string(leaked) + " "), std::string::npos) << report;
}

TEST(ChildFds, OnlyDescriptorsBelowTheOpenFilesMaximumAreKeptBack) {
  // Descriptors opened before the maximum was lowered stay open: the last one below it is kept
  // back, one above it is not looked at.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GT(old.rlim_cur, 100u);
  int base = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_EQ(::dup2(base, 63), 63);
  ASSERT_EQ(::dup2(base, 100), 100);
  ::close(base);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string report = run_probe(true);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(63);
  ::close(100);
  // Whatever else the test runner left open above the maximum may show up as well.
  const std::string fds = report.substr(0, report.find('\n'));
  EXPECT_TRUE(fds.starts_with("fds: 0 1 2 ")) << report;
  EXPECT_EQ(fds.find(" 63 "), std::string::npos) << report;
  EXPECT_NE(fds.find(" 100 "), std::string::npos) << report;
}

TEST(ChildFds, DescriptorLimitFromTheOpenFilesMaximum) {
  struct Case {
    long open_max;
    std::int32_t limit;
  } cases[] = {{256, 256}, {3, 3}, {65535, 65535}, {65536, 65536}, {1048576, 65536}, {0, 1024}, {-1, 1024}};
  for (const auto& c : cases) EXPECT_EQ(descriptor_limit(c.open_max), c.limit) << c.open_max;
}

TEST(ChildFds, StartFailuresGiveTheSystemText) {
  TempDir dir;
  EXPECT_THAT(spawn(Command{(dir / "missing").string(), {}, {}}), FailsWith("No such file or directory"));
  std::ofstream(dir / "plain") << "not a program";
  EXPECT_THAT(spawn(Command{(dir / "plain").string(), {}, {}}), FailsWith("Permission denied"));
  // Released, the program is loaded by a process the caller never waits for: its failure still
  // comes back.
  EXPECT_THAT(spawn_released(Command{(dir / "plain").string(), {}, {}}), FailsWith("Permission denied"));
  ScopedEnv path("PATH", dir.path().string());
  EXPECT_THAT(spawn(Command{"email", {}, {}}), FailsWith("No such file or directory"));
  EXPECT_THAT(spawn_released(Command{"email", {}, {}}), FailsWith("No such file or directory"));
}

}  // namespace
}  // namespace child_fds

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_test_support.hpp"
#include "closing_listener.hpp"
#include "processes.hpp"
#include "child_fds.hpp"
#include "desktop_bridge.hpp"
#include "http.hpp"
#include "scripted_server.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace mail_desktop_bridge {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::run_task;
using testing::free_port;
using testing::ScopedEnv;
using testing::ScriptedServer;
using testing::TempDir;
using testing::write_file;

void make_executable(const std::filesystem::path& p, const std::string& script) {
  write_file(p, script);
  ::chmod(p.c_str(), 0755);
}

TEST(EmailBin, EnvironmentThenBundleCandidatesThenTheSearchPath) {
  TempDir dir;
  BundleFolders folders{dir / "res", dir / "exe"};
  ScopedEnv unset("EMAIL_BIN", std::nullopt);
  EXPECT_EQ(email_bin(folders), "email");
  EXPECT_EQ(email_bin(BundleFolders{}), "email");

  std::filesystem::create_directories(dir / "res/runtimes/email/email");  // a folder is passed over
  std::filesystem::create_directories(dir / "exe/binaries");
  write_file(dir / "exe/binaries/email", "");
  EXPECT_EQ(email_bin(folders), dir / "exe/binaries/email");
  write_file(dir / "exe/email", "");
  EXPECT_EQ(email_bin(folders), dir / "exe/email");
  std::filesystem::create_directories(dir / "res/resources/runtimes/email");
  write_file(dir / "res/resources/runtimes/email/email", "");
  EXPECT_EQ(email_bin(folders), dir / "res/resources/runtimes/email/email");
  EXPECT_EQ(email_bin(BundleFolders{std::nullopt, dir / "exe"}), dir / "exe/email");

  for (const char* blank_value : {" \t ", "\xE3\x80\x80\xC2\xA0"}) {
    ScopedEnv blank("EMAIL_BIN", blank_value);
    EXPECT_EQ(email_bin(folders), dir / "res/resources/runtimes/email/email");
  }
  ScopedEnv padded("EMAIL_BIN", " /opt/email");
  EXPECT_EQ(email_bin(folders), " /opt/email");
}

// A home, a mail database and a GUI address of the test's own; EMAIL_BIN is a wrapper that
// notes every start in "starts" and then runs `program`.
class DaemonTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string address = "127.0.0.1:" + std::to_string(free_port());
  std::string base = "http://" + address;
  std::filesystem::path starts = dir / "starts";
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv db{"MAIL_MCP_DB_PATH", (dir / "mail.db").string()};
  ScopedEnv gui{"MAIL_MCP_GUI_HTTP_ADDR", address};
  ScopedEnv session{"MAIL_MCP_GUI_SESSION_PATH", std::nullopt};
  std::optional<ScopedEnv> bin;

  void use_daemon(const std::string& program) {
    make_executable(dir / "email", "#!/bin/sh\necho \"$@\" >> '" + starts.string() + "'\nexec " + program + " \"$@\"\n");
    bin.emplace("EMAIL_BIN", (dir / "email").string());
  }
  static std::string sandbox() { return std::string(PAVO_SOURCE_DIR) + "/tools/sandbox/email"; }

  int daemon_pid() const {
    pavo_local_session::http::Request request;
    request.url = base + "/health";
    request.bypass_proxy = true;
    auto answer = pavo_local_session::http::send(request);
    if (!answer) return -1;
    return nlohmann::json::parse(answer->body).value("pid", -1);
  }
  void TearDown() override {
    if (int pid = daemon_pid(); pid > 0) ::kill(pid, SIGTERM);
  }
};

// The ids of the processes that have ended but wait for this process to collect them.
std::vector<int> ended_children_of_this_process() {
  std::vector<int> ended;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto st = pavo::testing::proc_stat(name);
    if (st && st->state == 'Z' && st->parent == ::getpid()) ended.push_back(std::stoi(name));
  }
  return ended;
}

constexpr const char* kShellProbe = "PAVO_BRIDGE_SHELL_PROBE";

// Not a test of its own: the body of a short-lived "shell" that the test below starts. It holds
// a descriptor that is not close-on-exec while it makes sure the daemon runs, then exits.
TEST(DaemonShellProbe, EnsureDaemonAndExit) {
  const char* leak = std::getenv(kShellProbe);
  if (!leak) GTEST_SKIP() << "runs only as a started child";
  int fd = ::open(leak, O_RDWR | O_CREAT, 0600);  // deliberately not close-on-exec
  ASSERT_GE(fd, 3);
  auto address = std::getenv("MAIL_MCP_GUI_HTTP_ADDR");
  auto result = run_task(ensure_daemon(std::string("http://") + address));
  ASSERT_TRUE(result) << result.error();
}

TEST_F(DaemonTest, StartsTheSandboxDaemonOnceAndItOutlivesTheShell) {
  use_daemon("'" + sandbox() + "'");
  const auto leak = dir / "shell-only-file";
  {
    ScopedEnv probe(kShellProbe, leak.string());
    child_fds::Command shell{"/proc/self/exe", {"--gtest_filter=DaemonShellProbe.EnsureDaemonAndExit"}, {}};
    auto pid = child_fds::spawn(shell);
    ASSERT_TRUE(pid) << pid.error();
    int status = 0;
    ::waitpid(*pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the shell could not start the daemon";
  }
  // The shell is gone; its daemon still answers, and a second check starts nothing.
  auto healthy = run_task(health_ok(base));
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_TRUE(*healthy);
  ASSERT_TRUE(run_task(ensure_daemon(base)));
  EXPECT_EQ(read_file(starts), "daemon\n");

  const int pid = daemon_pid();
  ASSERT_GT(pid, 0);
  // A session of its own: an interrupt or hang-up from the shell's terminal does not reach it.
  EXPECT_EQ(::getsid(pid), pid);
  const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  for (int stdio = 0; stdio <= 2; ++stdio)
    EXPECT_EQ(std::filesystem::read_symlink(fds / std::to_string(stdio)), "/dev/null");
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    EXPECT_NE(std::filesystem::read_symlink(entry.path(), ec), leak) << "inherited as " << entry.path();
  }
}

TEST_F(DaemonTest, AMissingBinaryGivesTheSpawnMessage) {
  // "plain" is found but cannot be loaded: that failure happens in the started process itself.
  write_file(dir / "plain", "not a program");
  const struct {
    std::filesystem::path bin;
    std::string reason;
  } cases[] = {{dir / "no-such-email", "No such file or directory"}, {dir / "plain", "Permission denied"}};
  for (const auto& c : cases) {
    bin.emplace("EMAIL_BIN", c.bin.string());
    EXPECT_THAT(run_task(ensure_daemon(base)), FailsWith("spawn " + c.bin.string() + " daemon: " + c.reason));
  }
  EXPECT_EQ(ended_children_of_this_process(), std::vector<int>{});
}

TEST_F(DaemonTest, NoDaemonIsStartedOverAForeignServer) {
  use_daemon("'" + sandbox() + "'");
  ScriptedServer web(ScriptedServer::answer("404 Not Found", "<h1>no</h1>"), ScriptedServer::Mode::reply_and_close);
  auto result = run_task(ensure_daemon(web.base()));
  ASSERT_FALSE(result);
  EXPECT_THAT(result, FailsWith(::testing::StartsWith("PAVO Mail health failed: ")));
  EXPECT_FALSE(std::filesystem::exists(starts));
}

// Our daemon ends while the check's connection waits in its queue: it is not running, so it is
// started again, on the same address.
TEST_F(DaemonTest, ADaemonThatEndsWithTheCheckInItsQueueIsStartedAgain) {
  use_daemon("'" + sandbox() + "'");
  pavo::testing::ListenerClosedWhileQueued ended(200ms, std::stoi(address.substr(address.rfind(':') + 1)));
  ASSERT_GT(ended.port(), 0);
  auto result = run_task(ensure_daemon(base));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(ended.closed_with_a_connection_queued());
  EXPECT_EQ(read_file(starts), "daemon\n");
  EXPECT_GT(daemon_pid(), 0);
}

TEST_F(DaemonTest, EveryStartedDaemonIsReapedWhenItEnds) {
  // Each start meets a daemon that ends at once (as one that cannot take the address would);
  // the shell keeps no record of it, yet none stays behind as its defunct child.
  make_executable(dir / "email", "#!/bin/sh\necho $$ >> '" + starts.string() + "'\n");
  bin.emplace("EMAIL_BIN", (dir / "email").string());
  for (int round = 0; round < 3; ++round)
    EXPECT_THAT(run_task(ensure_daemon(base, DaemonWait{150ms, 30ms})),
                FailsWith("email daemon did not become healthy on " + base));
  std::vector<int> started;
  std::istringstream lines(read_file(starts));
  for (int pid; lines >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 3u) << read_file(starts);
  // Until each has ended: gone, or left for its parent to collect.
  const auto running = [](int pid) {
    const auto st = pavo::testing::proc_stat(std::to_string(pid));
    return st && st->state != 'Z';
  };
  for (int pid : started)
    for (int waited_ms = 0; waited_ms < 5000 && running(pid); waited_ms += 10) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended_children_of_this_process(), std::vector<int>{}) << "started: " << read_file(starts);
}

TEST_F(DaemonTest, ADaemonThatNeverBecomesHealthyTimesOut) {
  use_daemon("true");
  auto start = std::chrono::steady_clock::now();
  auto result = run_task(ensure_daemon(base, DaemonWait{300ms, 80ms}));
  EXPECT_THAT(result, FailsWith("email daemon did not become healthy on " + base));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(read_file(starts), "daemon\n");
}

}  // namespace
}  // namespace mail_desktop_bridge

// Process start of the real executable: helper test, start-up failures, second instance.
#include "run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "desktop_instance.hpp"

#include "bridge_test_support.hpp"

namespace fs = std::filesystem;
using mail_desktop_bridge::testing::TempDir;

namespace {

// Status stays -1 when the spawn fails; a child killed by a signal reports 128 plus the signal
// number, as a shell does.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/pavo-mail with exactly `env` and collects its exit status and output.
Outcome run_app(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  const std::string exe = std::string(PAVO_BINARY_DIR) + "/pavo-mail";
  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_s, which must outlive posix_spawn; the trailing nullptr ends the
  // array as exec requires.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 1 and 2 gives the child
  // copies without that flag.
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or reads would never see end of file after the child
  // exits and the loop below would not end.
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return outcome;
  }
  // Both pipes are drained together, so the child never blocks on a full pipe while the parent
  // waits on the other one.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // A read of zero or less ends that stream; poll ignores entries whose fd is negative, so
        // the closed pipe stops being watched.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // For example, a child ended by SIGKILL (9) reports 137.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "home");
    // env_ is the child's whole environment. The GUI port 9911 reappears in the lock file name.
    // The remote-debugging port is set, so the executable does not apply its default.
    env_ = {{"HOME", (root_ / "home").native()},
            {"PATH", "/usr/bin:/bin"},
            {"MAIL_MCP_DB_PATH", (root_ / "db" / "local.db").native()},
            {"MAIL_MCP_GUI_HTTP_ADDR", "127.0.0.1:9911"},
            {"PAVO_REMOTE_DEBUGGING_PORT", "0"}};
  }

  // A non-blocking exclusive flock succeeds only when no other process holds the lock; a file that
  // cannot be opened also counts as not free.
  bool lock_is_free(const fs::path& lock) {
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  TempDir tmp_;
  fs::path root_;
  std::map<std::string, std::string> env_;
};

TEST(HelperProcess, RecognisesTheTypeArgument) {
  struct Case {
    std::vector<std::string> args;
    bool helper;
  };
  // Only the exact "--type" or an argument starting "--type=" counts, compared case-sensitively
  // and anywhere in argv.
  const Case cases[] = {
      {{"pavo-mail"}, false},
      {{"pavo-mail", "--type=renderer"}, true},
      {{"pavo-mail", "--type="}, true},
      {{"pavo-mail", "--other", "--type"}, true},
      {{"--type"}, true},  // the executable's own path is walked too
      {{"pavo-mail", "--typed"}, false},
      {{"pavo-mail", "--type-renderer"}, false},
      {{"pavo-mail", "-type=renderer"}, false},
      {{"pavo-mail", "--TYPE=renderer"}, false},
      {{"pavo-mail", "x--type=renderer"}, false},
  };
  for (const auto& c : cases) {
    // The copy gives mutable strings, whose data() yields the char* the span needs.
    std::vector<std::string> copy = c.args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    EXPECT_EQ(pavo_mail::run::is_helper_process(argv), c.helper) << ::testing::PrintToString(c.args);
  }
}

TEST(RemoteDebugging, DefaultOnlyWhenUnset) {
  const char* name = pavo_mail::run::kRemoteDebuggingVariable;
  mail_desktop_bridge::testing::ScopedEnv restore(name, std::nullopt);
  pavo_mail::run::default_remote_debugging_port();
  EXPECT_STREQ(getenv(name), "19302");
  // An empty value still counts as set, so no default replaces it.
  setenv(name, "", 1);
  pavo_mail::run::default_remote_debugging_port();
  EXPECT_STREQ(getenv(name), "");
  setenv(name, "0", 1);
  pavo_mail::run::default_remote_debugging_port();
  EXPECT_STREQ(getenv(name), "0");
}

TEST_F(RunTest, InvalidSessionPathReleasesTheClaimAndExitsOne) {
  for (const char* bad : {"relative/token", "", "/"}) {
    env_["MAIL_MCP_GUI_SESSION_PATH"] = bad;
    const auto outcome = run_app({}, env_);
    EXPECT_EQ(outcome.status, 1) << bad;
    EXPECT_EQ(outcome.err, "PAVO Mail: MAIL_MCP_GUI_SESSION_PATH must be an absolute file path\n");
    EXPECT_EQ(outcome.out, "");
    // The lock sits beside the database, named after it and the GUI port.
    const fs::path lock = root_ / "db" / "local.db.desktop-9911.lock";
    // Its existence shows the claim came before the session path check; a free lock shows the
    // claim was released before exit.
    EXPECT_TRUE(fs::exists(lock)) << "the claim came first";
    EXPECT_TRUE(lock_is_free(lock));
  }
}

TEST_F(RunTest, StartUpFailuresArePrintedWithTheProductName) {
  // The database directory exists here, so the failures come from the values alone. "file" is a
  // regular file, so a database path through it fails with the system's not-a-directory message.
  fs::create_directories(root_ / "db");
  std::ofstream(root_ / "file") << "x";
  struct Case {
    const char* name;
    std::string value;
    std::string err;
  };
  const Case cases[] = {
      {"MAIL_MCP_GUI_HTTP_ADDR", "10.0.0.1:9854",
       "PAVO Mail: MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port\n"},
      {"MAIL_MCP_GUI_HTTP_ADDR", "::1:9900", "PAVO Mail: MAIL_MCP_GUI_HTTP_ADDR must be a loopback IP:port\n"},
      {"MAIL_MCP_DB_PATH", "/", "PAVO Mail: MAIL_MCP_DB_PATH must name a file\n"},
      {"MAIL_MCP_DB_PATH", (root_ / "file" / "x.db").native(), "PAVO Mail: Not a directory\n"},
  };
  for (const auto& c : cases) {
    auto env = env_;
    env[c.name] = c.value;
    const auto outcome = run_app({}, env);
    EXPECT_EQ(outcome.status, 1) << c.value;
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_F(RunTest, SecondInstanceExitsSilently) {
  const fs::path lock = root_ / "db" / "local.db.desktop-9911.lock";
  const fs::path marker = root_ / "db" / "local.db.desktop-9911.ready";
  fs::create_directories(lock.parent_path());
  // Written content lets the end of the test show that the second instance neither truncates nor
  // rewrites the lock file.
  std::ofstream(lock) << "earlier content";
  // The test process holds the claim itself and writes the ready marker, so the spawned executable
  // finds the database and port already served.
  auto held = desktop_instance::Instance::claim(lock);
  ASSERT_TRUE(held.has_value() && held->has_value());
  ASSERT_TRUE((*held)->ready().has_value());

  const auto outcome = run_app({}, env_);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  std::ifstream in(marker);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "ready\n") << "the running shell's marker is left alone";
  std::ifstream lock_in(lock);
  std::string lock_content((std::istreambuf_iterator<char>(lock_in)), {});
  EXPECT_EQ(lock_content, "earlier content");
}

}  // namespace

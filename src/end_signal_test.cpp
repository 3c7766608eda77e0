// The real executable asked to end by a signal: the window closes as when the user closes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.hpp"
#include "pavo/unique_fd.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using mail_desktop_bridge::testing::free_port;
using mail_desktop_bridge::testing::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& path) {
  // A process that ends while its /proc files are read makes the read fail: nothing is read then.
  try {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// Waits for `done` to hold, up to `limit`.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The processes whose command line mentions `text`.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_all(entry.path() / "cmdline");
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The first child process of `parent` whose command line mentions `text`.
std::optional<pid_t> child_mentioning(pid_t parent, const std::string& text) {
  for (pid_t pid : processes_mentioning(text)) {
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) return pid;
  }
  return std::nullopt;
}

// The daemon's process id from its health answer on 127.0.0.1:port; none when it does not answer.
std::optional<pid_t> daemon_pid(int port) {
  pavo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::nullopt;
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  const auto at = answer.find("\"pid\":");
  if (!answer.starts_with("HTTP/1.1 200") || at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(answer.substr(at + 6)));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class EndSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_shell::testing::ensure_display();
    root_ = fs::canonical(tmp_.path());
    for (const char* dir : {"home", "runtime"}) fs::create_directories(root_ / dir);
    // The browser's socket path must stay short: the app's TMPDIR is a short folder of its own.
    std::string pattern = "/tmp/pavo-sig-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    app_tmp_ = pattern;
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    gui_port_ = free_port();
    env_ = {{"HOME", (root_ / "home").native()},
            {"PATH", "/usr/bin:/bin"},
            {"TMPDIR", app_tmp_.native()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").native()},
            {"MAIL_MCP_DB_PATH", (root_ / "db" / "local.db").native()},
            {"MAIL_MCP_GUI_HTTP_ADDR", "127.0.0.1:" + std::to_string(gui_port_)},
            {"EMAIL_BIN", std::string(PAVO_SOURCE_DIR) + "/tools/sandbox/email"},
            {"PAVO_REMOTE_DEBUGGING_PORT", "0"}};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env_[name] = value;
  }

  void TearDown() override {
    if (app_ > 0) {
      ::kill(-app_, SIGKILL);
      ::waitpid(app_, nullptr, 0);
    }
    if (auto daemon = daemon_pid(gui_port_)) {
      ::kill(*daemon, SIGTERM);
      eventually([&] { return !alive(*daemon); }, std::chrono::seconds(10));
    }
    if (daemon_ > 0) ::waitpid(daemon_, nullptr, 0);
    std::error_code ec;
    if (!app_tmp_.empty()) fs::remove_all(app_tmp_, ec);
  }

  // Runs `exe` with this test's environment, in a session (POSIX_SPAWN_SETSID) or a process group
  // (POSIX_SPAWN_SETPGROUP) of its own; its pid, or -1.
  pid_t spawn(const std::string& exe, std::vector<std::string> args, short flags) const {
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env_) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe_copy = exe;
    std::vector<char*> argv{exe_copy.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, flags);
    if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
  }

  // The mail daemon, running before the app starts (the app finds it and leaves it alone).
  void start_daemon() {
    daemon_ = spawn(std::string(PAVO_SOURCE_DIR) + "/tools/sandbox/email", {"daemon"}, POSIX_SPAWN_SETSID);
    ASSERT_GT(daemon_, 0) << "the daemon could not be started";
    ASSERT_TRUE(eventually([&] { return daemon_pid(gui_port_).has_value(); }, std::chrono::seconds(60)))
        << "the daemon did not start";
  }

  fs::path lock() const { return root_ / "db" / ("local.db.desktop-" + std::to_string(gui_port_) + ".lock"); }
  fs::path marker() const { return root_ / "db" / ("local.db.desktop-" + std::to_string(gui_port_) + ".ready"); }
  fs::path profiles() const { return root_ / "home" / ".cache" / "pavo-mail"; }

  // Starts the app in a process group of its own (as a shell's job is) and waits until its
  // window exists.
  void start() {
    std::error_code ec;
    fs::remove(marker(), ec);
    app_ = spawn(std::string(PAVO_BINARY_DIR) + "/pavo-mail", {}, POSIX_SPAWN_SETPGROUP);
    ASSERT_GT(app_, 0) << "the app could not be started";
    ASSERT_TRUE(eventually([&] { return fs::exists(marker()) || exited(); }, std::chrono::seconds(90)))
        << "the window did not open";
    ASSERT_FALSE(exited()) << "the app ended before it was signalled";
  }

  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(app_, &status, WNOHANG) == app_) {
      status_ = status;
      app_ = -1;
      return true;
    }
    return false;
  }

  // Waits for the app to end; its wait status.
  std::optional<int> wait_for_end(std::chrono::seconds limit) {
    if (!eventually([&] { return exited(); }, limit)) return std::nullopt;
    return std::exchange(status_, std::nullopt);
  }

  bool lock_is_free() {
    pavo::UniqueFd fd(::open(lock().c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }

  std::vector<std::string> tmpdir_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_tmp_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // What must hold once the app has ended: its browser gone, its temporary files removed, the
  // claim free, the daemon left running.
  void expect_ended_in_order(const std::string& what, pid_t daemon) {
    EXPECT_TRUE(eventually([&] { return processes_mentioning(profiles().native()).empty(); }, std::chrono::seconds(10)))
        << what << ": a browser process of this run is still there";
    EXPECT_EQ(tmpdir_entries(), std::vector<std::string>{}) << what;
    EXPECT_TRUE(lock_is_free()) << what;
    EXPECT_EQ(read_all(marker()), "ready\n") << what << ": the ready marker stays";
    EXPECT_TRUE(alive(daemon)) << what << ": the daemon outlives the shell";
    EXPECT_EQ(daemon_pid(gui_port_), daemon) << what;
  }

  TempDir tmp_;
  fs::path root_;
  fs::path app_tmp_;
  pid_t daemon_ = -1;
  int gui_port_ = 0;
  std::map<std::string, std::string> env_;
  pid_t app_ = -1;
  std::optional<int> status_;
};

// Each start after the first also shows that the one before gave its claim up.
TEST_F(EndSignalTest, EachEndSignalClosesTheWindowInOrderAndTheDaemonStays) {
  struct Case {
    const char* name;
    int signo;
    bool to_group;  // as a terminal sends it: to the whole job
  };
  const Case cases[] = {
      {"SIGINT from the terminal", SIGINT, true},
      {"SIGTERM", SIGTERM, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGINT", SIGINT, false},
  };
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  std::optional<pid_t> daemon;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start());
    const auto now_daemon = daemon_pid(gui_port_);
    ASSERT_TRUE(now_daemon);
    if (daemon) {
      EXPECT_EQ(*now_daemon, *daemon) << "the running daemon is used again";
    }
    daemon = now_daemon;
    ASSERT_TRUE(child_mentioning(app_, profiles().native())) << c.name << ": no browser to end";
    ASSERT_EQ(::kill(c.to_group ? -app_ : app_, c.signo), 0);
    const auto status = wait_for_end(std::chrono::seconds(60));
    ASSERT_TRUE(status) << c.name << ": the app did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name << ": wait status " << *status;
    expect_ended_in_order(c.name, *daemon);
  }
}

// A browser that does not answer the request to close (stopped here) is ended by the shell;
// a second signal while the shell waits for it ends it at once.
TEST_F(EndSignalTest, ABrowserThatDoesNotCloseIsEndedAndASecondSignalHurriesIt) {
  // Its stopped window would hold up the windows of other tests on a shared display.
  window_shell::testing::OwnDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  env_["DISPLAY"] = display.name();
  env_.erase("XAUTHORITY");
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  for (const bool second : {false, true}) {
    const std::string name = second ? "two signals" : "one signal";
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(start());
    const auto daemon = daemon_pid(gui_port_);
    ASSERT_TRUE(daemon);
    const auto browser = child_mentioning(app_, profiles().native());
    ASSERT_TRUE(browser) << name;
    ASSERT_EQ(::kill(*browser, SIGSTOP), 0);
    ASSERT_EQ(::kill(app_, SIGTERM), 0);
    if (second) {
      ASSERT_EQ(::kill(app_, SIGINT), 0);
    }
    const auto status = wait_for_end(std::chrono::seconds(60));
    ASSERT_TRUE(status) << name << ": the app did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << name << ": wait status " << *status;
    expect_ended_in_order(name, *daemon);
  }
}

}  // namespace

// The browser's temporary folders: the one a killed shell left behind goes at the next start;
// a live run's folder, another user's, a link and anything not provably ours stay.
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>

#include "browser.hpp"
#include "child_process.hpp"
#include "processes.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

namespace fs = std::filesystem;
using namespace window_shell::testing;
using pavo::testing::proc_file;
using pavo::testing::proc_stat;

constexpr const char* kRunProbe = "PAVO_TEMP_FOLDER_RUN_PROBE";

std::set<std::string> temp_folders_in(const fs::path& parent) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(parent)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pavo-") && name.size() == 11) names.insert(name);
  }
  return names;
}

// A folder that looks like one a killed run left: 0700, with a lock file nobody holds.
void make_abandoned_looking(const fs::path& folder) {
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  std::ofstream(folder / std::string(kRunLockName)) << "";
}

// The browser a shell started: its child that leads a process group of its own.
pid_t browser_of(pid_t shell) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto st = proc_stat(name);
    if (st && st->parent == shell && st->group == std::stoi(name)) return st->group;
  }
  return -1;
}

// The browser's own TMPDIR, from its environment.
fs::path temp_folder_of(pid_t browser) {
  std::istringstream in(proc_file(std::to_string(browser), "environ").value_or(""));
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with("TMPDIR=")) return entry.substr(7);
  return {};
}

// True once no process of the group is left but zombies.
bool group_gone(pid_t group) {
  for (int attempt = 0; attempt < 3000; ++attempt) {
    bool live = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto st = proc_stat(name);
      live = live || (st && st->group == group && st->state != 'Z');
    }
    if (!live) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A shell run on its own: this test executable started again, running the app with a real
// browser and window until it is ended. Its temporary folders go into `temp`.
class ShellRun {
 public:
  ShellRun(const fs::path& dir, const fs::path& temp) : dir_(dir) {
    fs::create_directories(dir);
    log_ = pavo::UniqueFd(::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    SpawnOptions options;
    options.argv = {"/proc/self/exe", "--gtest_filter=TempFolderProbe.RunTheAppUntilEnded"};
    options.env = {{kRunProbe, dir.string()}, {"TMPDIR", temp.string()}};
    options.die_with_parent = true;
    options.stdout_fd = log_.get();
    options.stderr_fd = log_.get();
    auto pid = spawn(options);
    if (pid) pid_ = *pid;
  }
  ~ShellRun() { kill(); }

  // Waits until its window has opened.
  bool ready() {
    for (int i = 0; i < 9000 && pid_ > 0; ++i) {
      if (fs::exists(dir_ / "ready")) return true;
      if (wait_for_exit(pid_, std::chrono::milliseconds(0))) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  std::string log() const {
    std::ifstream in(dir_ / "log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Ends it with SIGKILL: nothing of it runs any more.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  fs::path dir_;
  pavo::UniqueFd log_;
  pid_t pid_ = -1;
};

// Not a test of its own: the body of the shell runs that the test below starts and kills.
TEST(TempFolderProbe, RunTheAppUntilEnded) {
  const char* given = std::getenv(kRunProbe);
  if (!given) GTEST_SKIP() << "runs only as a started child";
  const fs::path dir = given;
  ContextFixture fixture;
  fixture.add("/index.html", R"(<!doctype html><script>window.__PAVO_SHELL__.invoke('opened');</script>)");
  ensure_display();
  ::setenv("PAVO_REMOTE_DEBUGGING_PORT", "0", 1);
  auto app = Builder()
                 .user_data_dir(dir / "profile")
                 .invoke_handler([&](Invoke& request) {
                   std::ofstream(dir / "ready.tmp") << "ready";
                   fs::rename(dir / "ready.tmp", dir / "ready");
                   request.responder.resolve(nullptr);
                   return true;
                 })
                 .build(fixture.make({{"opened", {main_grant()}}}));
  ASSERT_TRUE(app) << app.error();
  app->run();
}

TEST(TempFolderTest, AKilledShellsFolderGoesAtTheNextStartALiveRunsStays) {
  TempDir dir;
  // The browser's socket path must stay short: the runs' TMPDIR is a folder right under /tmp.
  std::string pattern = "/tmp/pavo-t-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path temp = pattern;
  struct Remove {
    fs::path path;
    ~Remove() {  // again for a while, should a browser that is still ending write into it
      std::error_code ec;
      for (int i = 0; i < 50 && (fs::remove_all(path, ec), fs::exists(path, ec)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } remove_temp{temp};
  ensure_display();

  // Two shells at once: one is killed, the other lives on.
  ShellRun killed(dir.path() / "killed", temp);
  ShellRun live(dir.path() / "live", temp);
  ASSERT_TRUE(killed.ready()) << killed.log();
  ASSERT_TRUE(live.ready()) << live.log();
  const pid_t killed_browser = browser_of(killed.pid());
  const pid_t live_browser = browser_of(live.pid());
  ASSERT_GT(killed_browser, 0);
  ASSERT_GT(live_browser, 0);
  const fs::path killed_folder = temp_folder_of(killed_browser);
  const fs::path live_folder = temp_folder_of(live_browser);
  ASSERT_EQ(killed_folder.parent_path(), temp);
  ASSERT_EQ(live_folder.parent_path(), temp);
  ASSERT_NE(killed_folder, live_folder);

  killed.kill();
  // The kernel ends its browser with it; the next start comes after that.
  ASSERT_TRUE(group_gone(killed_browser));
  ASSERT_TRUE(fs::exists(killed_folder / std::string(kRunLockName))) << "nothing was left behind";

  BrowserLaunch launch;
  launch.executable = browser_executable_from_env();
  launch.user_data_dir = dir.path() / "next";
  launch.as_root = ::geteuid() == 0;
  launch.temp_parent = temp;
  auto next = launch_browser(launch);
  ASSERT_TRUE(next) << next.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(killed_folder))) << "the killed run's folder";
  EXPECT_TRUE(fs::exists(live_folder / std::string(kRunLockName))) << "the live run's folder";
  const fs::path next_folder = next->temp_folder();
  EXPECT_TRUE(fs::is_directory(next_folder));
  EXPECT_EQ(temp_folders_in(temp),
            (std::set<std::string>{live_folder.filename().string(), next_folder.filename().string()}));
  next->shut_down();
  EXPECT_FALSE(fs::exists(next_folder));
  live.kill();
  EXPECT_TRUE(group_gone(live_browser));
}

// Folders that a start finds beside its own; only what is provably an abandoned folder of ours
// goes, and removing it follows no link inside it.
TEST(TempFolderTest, OnlyAbandonedFoldersOfOursGo) {
  TempDir dir;
  const fs::path temp = dir.path() / "tmp";
  fs::create_directory(temp);
  fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);  // shared, like /tmp
  const fs::path outside = dir.path() / "outside";
  make_abandoned_looking(outside);
  std::ofstream(outside / "keep.txt") << "kept";

  make_abandoned_looking(temp / "pavo-Abandn");
  fs::create_directories(temp / "pavo-Abandn" / "org.chromium.Chromium.abc123" / "deeper");
  std::ofstream(temp / "pavo-Abandn" / "org.chromium.Chromium.abc123" / "deeper" / "file") << "x";
  fs::create_directory_symlink(outside, temp / "pavo-Abandn" / "out");
  fs::create_directory_symlink(outside, temp / "pavo-Abandn" / "org.chromium.Chromium.abc123" / "out");
  fs::create_directory_symlink(outside, temp / "pavo-Linked");
  make_abandoned_looking(temp / "pavo-Opened");
  fs::permissions(temp / "pavo-Opened", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory(temp / "pavo-NoLock");
  fs::permissions(temp / "pavo-NoLock", fs::perms::owner_all);
  make_abandoned_looking(temp / "pavo-TooLong7");
  make_abandoned_looking(temp / "other-Abandn");
  // A file, not a folder, where the lock file should be.
  fs::create_directory(temp / "pavo-DirLck");
  fs::permissions(temp / "pavo-DirLck", fs::perms::owner_all);
  fs::create_directory(temp / "pavo-DirLck" / std::string(kRunLockName));
  TempFolder live = TempFolder::make(temp, "pavo-");
  ASSERT_FALSE(live.path().empty());
  std::set<std::string> kept = {"pavo-Linked", "pavo-Opened", "pavo-NoLock", "pavo-TooLong7", "other-Abandn",
                                "pavo-DirLck", live.path().filename().string()};
  if (::geteuid() == 0) {
    // Another user's folder that looks abandoned.
    make_abandoned_looking(temp / "pavo-Others");
    ASSERT_EQ(::chown((temp / "pavo-Others" / std::string(kRunLockName)).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((temp / "pavo-Others").c_str(), 65534, 65534), 0);
    kept.insert("pavo-Others");
  }
  EXPECT_EQ(remove_abandoned_temp_folders(temp, "pavo-"), 1u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, kept);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / std::string(kRunLockName)));
}

}  // namespace
}  // namespace window_shell

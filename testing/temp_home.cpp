// Every test process starts with a home folder and a temporary folder (TMPDIR) of its own, both
// in one folder that is removed again when the process ends, however it ends: nothing a test runs
// (the browser's profiles, crash reports, caches and sockets, a session file falling back to
// ~/.pavo) can reach the home folder of whoever runs the tests, and nothing is left in the
// runner's TMPDIR, also when a test fails, crashes or is killed. Tests that need a particular
// home folder still set HOME themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

constexpr const char* kMarker = "PAVO_TEST_PROCESS_HOME";

// Removes `folder`, again for a little while when something (a browser helper that is still
// ending) writes into it meanwhile.
void remove_folder(const std::filesystem::path& folder) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!std::filesystem::exists(folder, ec)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A process of its own that waits for the test process to end (the pipe's other end closes
// however it ends) and then removes the folder. It leaves the test's process group so that
// the end of a timed-out test does not take it along.
void remove_when_gone(const std::filesystem::path& folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (pid == 0) {
    ::setsid();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::close(ends[1]);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
    // The grandchild does the waiting, so that nobody has to wait for it.
    if (::fork() != 0) ::_exit(0);
    char byte;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    remove_folder(folder);
    ::_exit(0);
  }
  ::close(ends[0]);
  ::waitpid(pid, nullptr, 0);
  // ends[1] stays open in this process (and closes on exec in its children) until it ends.
}

class TemporaryHome {
 public:
  TemporaryHome() : owner_(::getpid()) {
    // A test executable that runs itself again (a death test's child) keeps its parent's folders.
    const char* inherited = std::getenv(kMarker);
    const char* home = std::getenv("HOME");
    if (inherited && home && std::string_view(inherited) == home && std::filesystem::is_directory(home)) {
      owner_ = 0;
      return;
    }
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "pavo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("temporary folders for the tests");
      std::abort();
    }
    path_ = pattern;
    const auto home_folder = path_ / "home", temp_folder = path_ / "tmp";
    std::filesystem::create_directory(home_folder, ec);
    if (!ec) std::filesystem::create_directory(temp_folder, ec);
    // Like the system's own: other users (the tests' clients run as another uid) may pass
    // through to what a test opens to them, and the temporary folder is shared and sticky.
    if (!ec && (::chmod(home_folder.c_str(), 0700) != 0 || ::chmod(path_.c_str(), 0711) != 0 ||
                ::chmod(temp_folder.c_str(), 01777) != 0))
      ec = std::error_code(errno, std::generic_category());
    if (ec) {
      std::perror("temporary folders for the tests");
      std::abort();
    }
    remove_when_gone(path_);
    ::setenv("HOME", home_folder.c_str(), 1);
    ::setenv(kMarker, home_folder.c_str(), 1);
    ::setenv("TMPDIR", temp_folder.c_str(), 1);
    // Unset, these fall back to folders under HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  }
  ~TemporaryHome() {
    if (owner_ == 0 || ::getpid() != owner_) return;  // a child leaves the folders to its parent
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

const TemporaryHome temporary_home;

}  // namespace

// Every test process starts with a home folder of its own, removed again when the process ends:
// nothing a test runs (the browser's crash reports and caches, a session file falling back to
// ~/.pavo) can reach the home folder of whoever runs the tests. Tests that need a particular home
// folder still set HOME themselves.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* kMarker = "PAVO_TEST_PROCESS_HOME";

class TemporaryHome {
 public:
  TemporaryHome() : owner_(::getpid()) {
    // A test executable that runs itself again (a death test's child) keeps its parent's folder.
    const char* inherited = std::getenv(kMarker);
    const char* home = std::getenv("HOME");
    if (inherited && home && std::string_view(inherited) == home && std::filesystem::is_directory(home)) {
      owner_ = 0;
      return;
    }
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "pavo-test-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("temporary HOME for the tests");
      std::abort();
    }
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv(kMarker, path_.c_str(), 1);
    // Unset, these fall back to folders under HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  }
  ~TemporaryHome() {
    if (owner_ == 0 || ::getpid() != owner_) return;  // a child leaves the folder to its parent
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

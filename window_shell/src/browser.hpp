#pragma once
// Starting the browser as the application's window, with the debugging pipe on fds 3 and 4.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo/result.hpp"
#include "pavo/unique_fd.hpp"
#include "temp_folder.hpp"

namespace window_shell {

inline constexpr const char* kDefaultBrowser = "/usr/bin/chromium";
inline constexpr const char* kDefaultDebuggingPort = "19302";

struct BrowserLaunch {
  std::string executable = kDefaultBrowser;
  std::filesystem::path user_data_dir;
  int width = 800;
  int height = 600;
  std::string remote_debugging_port;  // empty: no debugging port
  bool as_root = false;
  std::string log_file;  // where the browser's own output goes; empty: nowhere
  std::string first_page;           // the window's first URL; empty: a blank start document
  std::string host_resolver_rules;  // e.g. the app's host name mapped to the first-document port
  // Where the browser's temporary folder is made; empty: TMPDIR, else /tmp.
  std::filesystem::path temp_parent;
};

// The folder for temporary files: TMPDIR when it names one, else /tmp.
std::filesystem::path temp_parent_from_env();

// The browser for this process: `PAVO_CHROMIUM` when set, else the default.
std::string browser_executable_from_env();
// The debugging port from `PAVO_REMOTE_DEBUGGING_PORT`: unset means the default port, "0" or
// empty means none.
std::string debugging_port_from_env();
// The default profile folder for a profile name, under the user's cache folder.
std::filesystem::path default_user_data_dir(const std::string& name);

std::vector<std::string> browser_arguments(const BrowserLaunch& launch);

// The blank document the window opens with when it does not open on the app page itself.
std::string_view blank_first_page();

// The running browser: its process group is ended when this goes.
class BrowserProcess {
 public:
  BrowserProcess(pid_t pid, pavo::UniqueFd to_browser, pavo::UniqueFd from_browser, TempFolder temp = {})
      : pid_(pid), to_browser_(std::move(to_browser)), from_browser_(std::move(from_browser)), temp_(std::move(temp)) {}
  BrowserProcess(BrowserProcess&& other) noexcept;
  BrowserProcess& operator=(BrowserProcess&&) = delete;
  ~BrowserProcess();

  pid_t pid() const { return pid_; }
  // The pipe ends, handed over once to the DevTools client.
  pavo::UniqueFd take_to_browser() { return std::move(to_browser_); }
  pavo::UniqueFd take_from_browser() { return std::move(from_browser_); }
  // The browser's own temporary folder (its TMPDIR), removed once it has ended.
  const std::filesystem::path& temp_folder() const { return temp_.path(); }
  // Waits a little for the browser to leave on its own, then ends its process group and
  // removes its temporary folder. `hurry` is asked while waiting: true ends it at once.
  // Returns the browser's wait status when it was reaped here.
  std::optional<int> shut_down(const std::function<bool()>& hurry = {});

 private:
  pid_t pid_ = -1;
  pavo::UniqueFd to_browser_;
  pavo::UniqueFd from_browser_;
  TempFolder temp_;
};

// The browser's log file for appending, created 0600 when missing. The path may lie in a shared
// folder (it comes from the environment): a link, a FIFO or a file of another user found there
// is not used, and the browser's output then goes nowhere.
pavo::UniqueFd open_browser_log(const std::string& path);

[[nodiscard]] pavo::Result<BrowserProcess> launch_browser(const BrowserLaunch& launch);

}  // namespace window_shell

#include "browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "child_process.hpp"
#include "pavo/private_files.hpp"

namespace window_shell {
namespace {

// Features that would keep the page at the app origin from reaching the mail daemon on
// 127.0.0.1 (local-network permission prompts, preflights and blocking), and the offer to
// translate the Korean interface.
constexpr const char* kDisabledFeatures =
    "LocalNetworkAccessChecks,PrivateNetworkAccessSendPreflights,"
    "PrivateNetworkAccessRespectPreflightResults,BlockInsecurePrivateNetworkRequests,Translate";

// The first page of the window. An "about:blank" app URL opens a tabbed window in this browser,
// a data: document opens a plain app window.
constexpr const char* kFirstPage = "data:text/html,%3Ctitle%3EPAVO%20Mail%3C%2Ftitle%3E";

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string browser_executable_from_env() {
  std::string value = env_or_empty("PAVO_CHROMIUM");
  return value.empty() ? kDefaultBrowser : value;
}

std::string debugging_port_from_env() {
  const char* value = std::getenv("PAVO_REMOTE_DEBUGGING_PORT");
  if (!value) return kDefaultDebuggingPort;
  std::string port = value;
  if (port == "0") return {};
  return port;
}

std::filesystem::path default_user_data_dir(const std::string& name) {
  std::filesystem::path cache;
  std::string xdg = env_or_empty("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') {
    cache = xdg;
  } else {
    std::string home = env_or_empty("HOME");
    cache = std::filesystem::path(home.empty() ? "/tmp" : home) / ".cache";
  }
  return cache / "pavo-mail" / ("profile-" + name);
}

std::string_view blank_first_page() { return kFirstPage; }

std::filesystem::path temp_parent_from_env() {
  std::string tmp = env_or_empty("TMPDIR");
  std::error_code ec;
  if (!tmp.empty() && tmp.front() == '/' && std::filesystem::is_directory(tmp, ec)) return tmp;
  return "/tmp";
}

std::vector<std::string> browser_arguments(const BrowserLaunch& launch) {
  std::vector<std::string> args{
      launch.executable,
      "--remote-debugging-pipe",
      "--user-data-dir=" + launch.user_data_dir.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--password-store=basic",
      "--hide-crash-restore-bubble",
      "--class=pavo-mail",
      "--window-size=" + std::to_string(launch.width) + "," + std::to_string(launch.height),
      std::string("--disable-features=") + kDisabledFeatures,
  };
  if (!launch.remote_debugging_port.empty()) {
    args.push_back("--remote-debugging-port=" + launch.remote_debugging_port);
    args.push_back("--remote-debugging-address=127.0.0.1");
  }
  if (launch.as_root) {
    args.push_back("--no-sandbox");
    args.push_back("--test-type");
  }
  if (!launch.host_resolver_rules.empty()) args.push_back("--host-resolver-rules=" + launch.host_resolver_rules);
  args.push_back("--app=" + (launch.first_page.empty() ? std::string(kFirstPage) : launch.first_page));
  return args;
}

pavo::UniqueFd open_browser_log(const std::string& path) {
  // Never through a link, never a FIFO someone holds open; only a regular file of ours.
  pavo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

pavo::Result<BrowserProcess> launch_browser(const BrowserLaunch& launch) {
  if (::access(launch.executable.c_str(), X_OK) != 0)
    return pavo::fail("Cannot start the browser " + launch.executable + ": " + std::strerror(errno));
  // The profile holds cookies and the page's storage: private to the user.
  std::error_code ec = pavo::create_private_folders(launch.user_data_dir);
  if (ec)
    return pavo::fail("Cannot create the browser profile folder " + launch.user_data_dir.string() + ": " +
                      ec.message());

  int to[2];
  int from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return pavo::fail(std::string("pipe: ") + std::strerror(errno));
  pavo::UniqueFd to_read(to[0]), to_write(to[1]);
  if (::pipe2(from, O_CLOEXEC) != 0) return pavo::fail(std::string("pipe: ") + std::strerror(errno));
  pavo::UniqueFd from_read(from[0]), from_write(from[1]);

  pavo::UniqueFd log;
  if (!launch.log_file.empty()) log = open_browser_log(launch.log_file);

  // The browser's temporary files (its singleton socket, shared-memory files, scoped folders)
  // go into a folder of ours that is removed when it ends, however it ends.
  // Its singleton socket goes to <TMPDIR>/org.chromium.Chromium.XXXXXX/SingletonSocket, and a
  // socket's path has at most 107 bytes: where a folder of ours would make it longer, the
  // browser gets the parent itself as before.
  const std::filesystem::path temp_parent = launch.temp_parent.empty() ? temp_parent_from_env() : launch.temp_parent;
  constexpr std::size_t kSocketPathMax = 107;
  constexpr std::size_t kSocketTail = std::string_view("/org.chromium.Chromium.XXXXXX/SingletonSocket").size();
  constexpr std::string_view kPrefix = "pavo-";
  // A run killed before it could remove its folder left it behind: it goes now.
  remove_abandoned_temp_folders(temp_parent, kPrefix);
  TempFolder temp;
  if (temp_parent.native().size() + 1 + kPrefix.size() + 6 + kSocketTail <= kSocketPathMax)
    temp = TempFolder::make(temp_parent, std::string(kPrefix));

  SpawnOptions options;
  options.argv = browser_arguments(launch);
  if (!temp.path().empty()) options.env.emplace_back("TMPDIR", temp.path().string());
  options.extra_fds = {{to_read.get(), 3}, {from_write.get(), 4}};
  options.own_process_group = true;
  options.die_with_parent = true;
  options.stdout_fd = log.get();
  options.stderr_fd = log.get();
  auto pid = spawn(options);
  if (!pid) return pavo::fail("Cannot start the browser: " + pid.error());
  return BrowserProcess(*pid, std::move(to_write), std::move(from_read), std::move(temp));
}

BrowserProcess::BrowserProcess(BrowserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      to_browser_(std::move(other.to_browser_)),
      from_browser_(std::move(other.from_browser_)),
      temp_(std::move(other.temp_)) {}

BrowserProcess::~BrowserProcess() { shut_down(); }

std::optional<int> BrowserProcess::shut_down(const std::function<bool()>& hurry) {
  to_browser_.reset();
  from_browser_.reset();
  if (pid_ <= 0) {
    temp_.remove();
    return std::nullopt;
  }
  pid_t pid = std::exchange(pid_, -1);
  // The browser leaves when its debugging pipe closes; give it a moment to do so cleanly.
  siginfo_t info{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline && !(hurry && hurry())) {
    info.si_pid = 0;
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid == pid) {
      exited = true;
      break;
    }
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(400) > deadline) ::kill(pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process is a zombie or still running, so its group id is still ours: end the helpers.
  ::kill(-pid, SIGKILL);
  if (!exited) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  temp_.remove();
  // Ended by our own kill: that says nothing of how it would have ended.
  if (reaped != pid || !exited) return std::nullopt;
  return status;
}

}  // namespace window_shell

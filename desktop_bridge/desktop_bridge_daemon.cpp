// Finding and starting the local e-mail daemon.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "child_fds.hpp"
#include "desktop_bridge.hpp"
#include "sys_util.hpp"
#include "text_util.hpp"

namespace mail_desktop_bridge {
namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);  // follows symbolic links
}

}  // namespace

BundleFolders bundle_folders() {
  BundleFolders folders;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return folders;
  folders.executable = exe.parent_path();
  std::filesystem::path installed = folders.executable->parent_path() / "share" / "pavo-mail";
  folders.resources = std::filesystem::is_directory(installed, ec) ? installed : *folders.executable;
  return folders;
}

std::filesystem::path email_bin(const BundleFolders& folders) {
  if (const char* env = std::getenv("EMAIL_BIN"); env && pavo_local_session::is_valid_utf8(env) && !trim(env).empty()) return env;
  const std::string name = "email";
  std::vector<std::filesystem::path> candidates;
  if (folders.resources) {
    candidates.push_back(*folders.resources / "resources/runtimes/email" / name);
    candidates.push_back(*folders.resources / "runtimes/email" / name);
  }
  if (folders.executable) {
    candidates.push_back(*folders.executable / "resources/runtimes/email" / name);
    candidates.push_back(*folders.executable / name);
    candidates.push_back(*folders.executable / "binaries" / name);
  }
  for (const auto& candidate : candidates)
    if (is_file(candidate)) return candidate;
  return name;
}

std::filesystem::path email_bin() { return email_bin(bundle_folders()); }

pavo::runtime::Task<pavo::Result<void>> ensure_daemon(std::string base, DaemonWait wait) {
  auto running = co_await health_ok(base);
  if (!running) co_return pavo::fail(running.error());
  if (*running) co_return pavo::Result<void>{};

  const std::filesystem::path bin = email_bin();
  child_fds::Command command{bin.string(), {"daemon"}, {}};
  child_fds::inherit_only_stdio(command);
  // A session of its own: a terminal's interrupt or hang-up meant for the shell, or the end of
  // the shell's session, does not reach the daemon.
  command.before_exec.emplace_back([] { (void)::setsid(); });
  // The daemon is let go: never waited for, never stopped, no record kept; it outlives the
  // shell. It is started through an intermediate process, so that init collects it when it
  // ends (one that cannot take the address ends at once) instead of it staying behind as a
  // defunct child of the shell. That holds as long as the shell is no child subreaper: as one,
  // it would be handed the daemon back.
  auto started = child_fds::spawn_released(command);
  if (!started) co_return pavo::fail("spawn " + bin.string() + " daemon: " + started.error());

  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (std::chrono::steady_clock::now() - start >= wait.give_up_after)
      co_return pavo::fail("email daemon did not become healthy on " + base);
    auto healthy = co_await health_ok(base);
    if (!healthy) co_return pavo::fail(healthy.error());
    if (*healthy) co_return pavo::Result<void>{};
    co_await pavo::runtime::sleep_for(wait.poll_every);
  }
}

}  // namespace mail_desktop_bridge

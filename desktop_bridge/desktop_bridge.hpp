#pragma once
// The daemon bridge: private files, the GUI session token, the mailbox owner binding, and
// finding, starting and health-checking the local e-mail daemon.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/private_files.hpp"
#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace mail_desktop_bridge {

// Small private files (see pavo/private_files.hpp).
using pavo::PrivateFileError;
using pavo::replace_private_file;
using pavo::write_private_file;

// The token in the daemon's gui session file, trimmed; never empty.
[[nodiscard]] pavo::Result<std::string> session_token();
// Binds the mailbox to `subject`: replaces the owner file with "<subject>\n", mode 0600.
[[nodiscard]] pavo::Result<void> set_active_owner(std::string_view subject);
// Removes the owner file; a missing one is fine.
[[nodiscard]] pavo::Result<void> clear_active_owner();
// Succeeds when the owner file names the identity confirmed in the cache (no network).
[[nodiscard]] pavo::Result<void> require_mail_owner();

// Where the daemon executable may be bundled; a folder that cannot be determined is none.
struct BundleFolders {
  std::optional<std::filesystem::path> resources;   // the application's resource folder
  std::optional<std::filesystem::path> executable;  // the folder of the running executable
};
// This process's folders: the executable's, and "share/pavo-mail" beside it when installed
// (the executable's own folder when run from the build tree).
[[nodiscard]] BundleFolders bundle_folders();
// EMAIL_BIN when set and not blank, else the first bundled candidate that is a file, else "email".
[[nodiscard]] std::filesystem::path email_bin(const BundleFolders& folders);
[[nodiscard]] std::filesystem::path email_bin();

// The health request's whole time limit.
inline constexpr std::chrono::milliseconds HEALTH_LIMIT{1000};

// Whether a compatible daemon for this mail database answers at `base` ("http://" + GUI
// address): true, false when nothing answered (refused, unreachable, no head in time), or the
// message that stops the caller.
[[nodiscard]] pavo::runtime::Task<pavo::Result<bool>> health_ok(std::string base,
                                                                std::chrono::milliseconds limit = HEALTH_LIMIT);

// How long `ensure_daemon` waits for a daemon it started, and how often it asks.
struct DaemonWait {
  std::chrono::milliseconds give_up_after{8000};
  std::chrono::milliseconds poll_every{80};
};

// Makes sure a healthy daemon answers at `base`, starting `email daemon` when none answers.
[[nodiscard]] pavo::runtime::Task<pavo::Result<void>> ensure_daemon(std::string base, DaemonWait wait = {});

}  // namespace mail_desktop_bridge

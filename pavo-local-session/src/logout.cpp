// Sign-out everywhere: the shared session, then the other desktop programs' sign-in files.
#include <unistd.h>

#include <cstdlib>

#include "lib.hpp"
#include "sys_util.hpp"

namespace pavo_local_session {

namespace {

// The folder of the vendor's office program inside the user's configuration folder, named by
// that program's application identifier.
constexpr const char* kOfficeAppIdentifier = "com.pavo.office";

// The user's configuration folder: XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::optional<std::filesystem::path> config_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) return p;
  }
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

}  // namespace

void remove_if_exists(const std::filesystem::path& path) {
  // unlink never removes a folder, so a folder of that name stays.
  (void)::unlink(path.c_str());
}

std::optional<std::filesystem::path> office_account_path() {
  if (auto configured = env_text("PAVO_OFFICE_ACCOUNT_PATH"))
    return std::filesystem::path(*configured);
  if (auto config = config_dir()) return *config / kOfficeAppIdentifier / "oauth-account.json";
  return std::nullopt;
}

pavo::Result<void> SessionLock::logout_everywhere() {
  if (auto cleared = clear(); !cleared) return cleared;
  if (auto home = home_dir()) {
    std::filesystem::path agent_dir = *home / ".pavo" / "browser-agent";
    if (auto configured = env_text("PAVO_BRIDGE_STATE_DIR"))
      agent_dir = std::filesystem::path(std::string(trim_white(*configured)));
    remove_if_exists(agent_dir / "auth.json");
  }
  if (auto office = office_account_path()) remove_if_exists(*office);
  return {};
}

}  // namespace pavo_local_session

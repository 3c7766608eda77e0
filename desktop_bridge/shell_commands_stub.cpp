// Stand-in bodies until the daemon bridge lands; replaced by shell_commands.cpp.
#include "shell_commands.hpp"

namespace mail_desktop_bridge {

pavo::runtime::Task<pavo::Result<std::string>> gui_session() { co_return pavo::fail("gui_session is not available yet"); }
pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_identity() { co_return nlohmann::ordered_json(nullptr); }
pavo::runtime::Task<pavo::Result<void>> pavo_logout() { co_return pavo::Result<void>{}; }
pavo::runtime::Task<pavo::Result<void>> login_google(std::string) { co_return pavo::fail("login_google is not available yet"); }

}  // namespace mail_desktop_bridge

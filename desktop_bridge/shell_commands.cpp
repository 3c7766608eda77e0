// The page's commands for the identity, the daemon and the owner binding.
#include "shell_commands.hpp"

#include <optional>

#include "auth_status.hpp"
#include "desktop_bridge.hpp"
#include "desktop_instance.hpp"
#include "identity_cache.hpp"
#include "lib.hpp"

namespace mail_desktop_bridge {

pavo::runtime::Task<pavo::Result<std::string>> gui_session() {
  auto status = co_await pavo_session::pavo_auth_status();
  if (!status) co_return pavo::fail(status.error());
  if (!*status) co_return pavo::fail("PAVO Mail identity must be verified");
  auto address = desktop_instance::gui_address();
  if (!address) co_return pavo::fail(address.error());
  const std::string base = "http://" + address->to_string();
  if (auto daemon = co_await ensure_daemon(base); !daemon) co_return pavo::fail(daemon.error());
  if (auto bound = set_active_owner((*status)->sub); !bound) co_return pavo::fail(bound.error());
  co_return session_token();
}

pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_identity() {
  auto status = co_await pavo_session::pavo_auth_status();
  if (status && *status) {
    auto bound = set_active_owner((*status)->sub);
    if (bound) co_return pavo_session::to_json(**status);
    auto cleared = clear_active_owner();
    co_return pavo::fail(cleared ? bound.error() : cleared.error());
  }
  // Not bound to a confirmed identity: the owner file goes before the answer.
  auto cleared = clear_active_owner();
  if (!cleared) co_return pavo::fail(cleared.error());
  if (!status) co_return pavo::fail(status.error());
  co_return nlohmann::ordered_json(nullptr);
}

pavo::runtime::Task<pavo::Result<void>> pavo_logout() {
  if (auto cleared = clear_active_owner(); !cleared) co_return pavo::fail(cleared.error());
  auto lock = co_await pavo_local_session::SessionLock::acquire_async();
  if (!lock) co_return pavo::fail(lock.error());
  pavo_session::clear_cache();
  auto signed_out = lock->logout_everywhere();
  { auto released = std::move(*lock); }
  co_return signed_out;
}

pavo::runtime::Task<pavo::Result<void>> login_google(std::string /*url*/) {
  if (auto owner = require_mail_owner(); !owner) co_return pavo::fail(owner.error());
  co_return pavo::fail(GMAIL_APP_PASSWORD_NOTICE);
}

}  // namespace mail_desktop_bridge

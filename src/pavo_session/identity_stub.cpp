// Stand-ins until the session library lands; replaced by the real cache and status check.
#include "auth.hpp"
#include "auth_status.hpp"
#include "identity_cache.hpp"

namespace pavo_session {

pavo::runtime::AsyncMutex& StatusCheckMutex::operator*() const {
  static pavo::runtime::AsyncMutex mutex;
  return mutex;
}

pavo::Result<void> remember(const pavo_local_session::PavoSession&, const PavoIdentity&) { return {}; }
void clear_cache() {}
pavo::Result<PavoIdentity> require_authenticated_cached(std::string_view) {
  return pavo::fail("PAVO login required");
}
pavo::Result<PavoIdentity> require_authenticated_cached() { return pavo::fail("PAVO login required"); }
PavoIdentity identity(const pavo_local_session::PavoSession&, const pavo_local_session::auth::UserInfo& info) {
  PavoIdentity out;
  out.email = info.email.value_or("");
  out.username = info.preferred_username.value_or("");
  out.name = info.name && !info.name->empty() ? *info.name : out.username;
  out.sub = info.sub;
  return out;
}
pavo::runtime::Task<pavo::Result<std::optional<PavoIdentity>>> pavo_auth_status(
    pavo_local_session::auth::Context) {
  co_return std::nullopt;
}
pavo::runtime::Task<pavo::Result<std::optional<PavoIdentity>>> pavo_auth_status() {
  co_return std::nullopt;
}

}  // namespace pavo_session

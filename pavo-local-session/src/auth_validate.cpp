// Validation of a stored session at the user-info endpoint, and writing back what changed.
#include "auth.hpp"
#include "sys_util.hpp"

namespace pavo_local_session::auth {

bool valid_session_shape(const PavoSession& session, std::string_view issuer) {
  return session.v == 1 && session.iss == issuer && !is_blank(session.sub) && !is_blank(session.access_token) &&
         session.expires_at > 0;
}

bool valid_session_shape(const PavoSession& session) {
  return valid_session_shape(session, default_context().issuer);
}

pavo::runtime::Task<Maybe<PavoSession>> validate_with(const Client& client, std::string base,
                                                      PavoSession session) {
  if (!valid_session_shape(session, base) || session.is_expired()) co_return std::nullopt;
  auto info = co_await userinfo_with(client, base, session.access_token);
  if (!info) co_return pavo::fail(info.error());
  if (!*info) co_return std::nullopt;
  if ((*info)->sub != session.sub) co_return std::nullopt;
  session.email = (*info)->email.value_or("");
  session.username = (*info)->preferred_username.value_or("");
  session.name = (*info)->name.value_or("");
  if (session.name.empty()) session.name = session.username;
  co_return session;
}

pavo::Result<PavoSession> keep_verified(SessionLock& lock, const PavoSession& loaded,
                                        const PavoSession& verified) {
  if (verified != loaded) {
    if (auto saved = lock.save_refreshed(verified); !saved) return pavo::fail(saved.error());
  }
  return verified;
}

}  // namespace pavo_local_session::auth

// The auth status check behind the identity commands.
#include "auth_status.hpp"

#include "auth.hpp"

namespace pavo_session {

using pavo_local_session::PavoSession;
using pavo_local_session::SessionLock;

pavo::runtime::AsyncMutex& StatusCheckMutex::operator*() const {
  static pavo::runtime::AsyncMutex mutex;
  return mutex;
}

pavo::runtime::Task<pavo::Result<std::optional<PavoIdentity>>> pavo_auth_status(
    pavo_local_session::auth::Context context) {
  auto turn = co_await STATUS_CHECK->lock();

  // Fast path: an unchanged session verified a moment ago needs no request.
  {
    auto lock = co_await SessionLock::acquire_async();
    if (!lock) co_return pavo::fail(lock.error());
    auto loaded = lock->load();
    if (!loaded) co_return pavo::fail(loaded.error());
    if (*loaded && valid_local_session(**loaded, context.issuer)) {
      if (auto cached = cached_identity(**loaded)) co_return std::move(*cached);
    }
  }

  auto verified = co_await pavo_local_session::auth::authenticate(context);
  if (!verified) co_return pavo::fail(verified.error());
  if (!*verified) {
    clear_cache();
    co_return std::nullopt;
  }
  const PavoSession& session = **verified;

  // Report it only when the file still holds exactly the session that was verified.
  auto lock = co_await SessionLock::acquire_async();
  if (!lock) co_return pavo::fail(lock.error());
  auto loaded = lock->load();
  if (!loaded) co_return pavo::fail(loaded.error());
  if (!*loaded || **loaded != session) {
    clear_cache();
    co_return std::nullopt;
  }
  PavoIdentity identity = identity_of(session);
  if (auto stored = remember(session, identity); !stored) co_return pavo::fail(stored.error());
  co_return identity;
}

pavo::runtime::Task<pavo::Result<std::optional<PavoIdentity>>> pavo_auth_status() {
  co_return co_await pavo_auth_status(pavo_local_session::auth::default_context());
}

}  // namespace pavo_session

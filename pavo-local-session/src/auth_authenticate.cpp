// The decision one status check makes while it holds the session lock.
#include "auth.hpp"

namespace pavo_local_session::auth {
namespace {

Maybe<PavoSession> kept(SessionLock& lock, const PavoSession& loaded, const PavoSession& verified) {
  auto result = keep_verified(lock, loaded, verified);
  if (!result) return pavo::fail(result.error());
  return std::move(*result);
}

// Refreshes `session` and saves the new one.
pavo::runtime::Task<Maybe<PavoSession>> refresh_and_save(const Client& client, std::string base,
                                                         SessionLock& lock, PavoSession session) {
  auto refreshed = co_await refresh(client, std::move(base), lock, std::move(session));
  if (!refreshed || !*refreshed) co_return refreshed;
  if (auto saved = lock.save_refreshed(**refreshed); !saved) co_return pavo::fail(saved.error());
  co_return refreshed;
}

}  // namespace

pavo::runtime::Task<Maybe<PavoSession>> authenticate_locked(SessionLock& lock, const Client& client,
                                                            std::string base) {
  auto loaded = lock.load();
  if (!loaded) co_return pavo::fail(loaded.error());
  if (!*loaded) co_return std::nullopt;
  if (!valid_session_shape(**loaded, base)) co_return std::nullopt;
  const bool expired = (*loaded)->is_expired();

  PavoSession current = std::move(**loaded);
  if (expired) {
    auto refreshed = co_await refresh_and_save(client, base, lock, current);
    if (!refreshed || !*refreshed) co_return refreshed;
    current = std::move(**refreshed);
  }

  auto verified = co_await validate_with(client, base, current);
  if (!verified) co_return verified;
  if (*verified) co_return kept(lock, current, **verified);

  // Refused. Another program may have refreshed the session meanwhile: try what the file holds.
  auto reloaded = lock.load();
  if (!reloaded) co_return pavo::fail(reloaded.error());
  if (*reloaded) {
    const PavoSession& other = **reloaded;
    if (valid_session_shape(other, base) && !other.is_expired() && other.access_token != current.access_token) {
      auto other_verified = co_await validate_with(client, base, other);
      if (!other_verified) co_return other_verified;
      if (*other_verified) co_return kept(lock, other, **other_verified);
    }
  }

  // One refresh per check at most.
  if (expired) co_return std::nullopt;
  auto refreshed = co_await refresh_and_save(client, base, lock, current);
  if (!refreshed || !*refreshed) co_return refreshed;
  auto fresh = co_await validate_with(client, base, **refreshed);
  if (!fresh || !*fresh) co_return fresh;
  co_return kept(lock, **refreshed, **fresh);
}

pavo::runtime::Task<Maybe<PavoSession>> authenticate(Context context) {
  auto lock = co_await SessionLock::acquire_async();
  if (!lock) co_return pavo::fail(lock.error());
  // Built after the lock is held: its time budget bounds how long we keep others waiting.
  auto built = client(context);
  if (!built) co_return pavo::fail(built.error());
  co_return co_await authenticate_locked(*lock, *built, context.issuer);
}

pavo::runtime::Task<Maybe<PavoSession>> authenticate() { co_return co_await authenticate(default_context()); }

}  // namespace pavo_local_session::auth

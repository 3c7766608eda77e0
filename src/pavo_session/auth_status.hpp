#pragma once
// Who is signed in: the verified-identity cache when it can answer, otherwise the session is
// validated (and refreshed when needed) at the identity service under the session lock.
#include <optional>

#include "auth_client.hpp"
#include "identity_cache.hpp"
#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace pavo_session {

// One status check at a time in this process; taken before the session lock. The mutex is
// made on first use, so nothing starts threads while the program loads.
struct StatusCheckMutex {
  pavo::runtime::AsyncMutex& operator*() const;
  pavo::runtime::AsyncMutex* operator->() const { return &**this; }
};
inline constexpr StatusCheckMutex STATUS_CHECK{};

// The identity of the shared session, none when nobody is signed in, or a message.
[[nodiscard]] pavo::runtime::Task<pavo::Result<std::optional<PavoIdentity>>> pavo_auth_status(
    pavo_local_session::auth::Context context);
[[nodiscard]] pavo::runtime::Task<pavo::Result<std::optional<PavoIdentity>>> pavo_auth_status();

}  // namespace pavo_session

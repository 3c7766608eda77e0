#pragma once
// The verified-identity cache: the identity last confirmed by the identity service, kept with a
// fingerprint of the session it was confirmed for, so repeated identity checks of the page are
// answered from memory while the session file is unchanged and the entry is at most 300 s old.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "lib.hpp"
#include "pavo/result.hpp"

namespace pavo_session {

// The signed-in identity handed to the page.
struct PavoIdentity {
  std::string email;
  std::string name;
  std::string username;
  std::string sub;
  std::int64_t expires_at = 0;

  bool operator==(const PavoIdentity&) const = default;
};

// {"email", "name", "username", "sub", "expires_at"} in this order; dump() gives the compact form.
[[nodiscard]] nlohmann::ordered_json to_json(const PavoIdentity& identity);

using Fingerprint = std::array<std::uint8_t, 32>;

// The cache's one entry.
struct VerifiedSession {
  PavoIdentity identity;
  std::chrono::steady_clock::time_point verified_at;
  Fingerprint fingerprint{};
};

// How long an entry answers lookups.
inline constexpr std::chrono::seconds CACHE_LIFETIME{300};

// SHA-256 over the length-prefixed iss, sub, access_token and decimal expires_at.
[[nodiscard]] Fingerprint fingerprint(const pavo_local_session::PavoSession& session);

// v 1, iss the issuer, sub not blank, access_token not empty, not expired.
[[nodiscard]] bool valid_local_session(const pavo_local_session::PavoSession& session,
                                       std::string_view issuer);
[[nodiscard]] bool valid_local_session(const pavo_local_session::PavoSession& session);

// The cached identity when the entry is fresh at `now` and matches the session.
[[nodiscard]] std::optional<PavoIdentity> cached_identity(
    const pavo_local_session::PavoSession& session, std::chrono::steady_clock::time_point now);
[[nodiscard]] std::optional<PavoIdentity> cached_identity(const pavo_local_session::PavoSession& session);

// Replaces the entry; "authentication cache unavailable" when the cache is broken.
[[nodiscard]] pavo::Result<void> remember(const pavo_local_session::PavoSession& session,
                                          const PavoIdentity& identity);
// The same with the instant of verification given.
[[nodiscard]] pavo::Result<void> remember(const pavo_local_session::PavoSession& session,
                                          const PavoIdentity& identity,
                                          std::chrono::steady_clock::time_point verified_at);

// Empties the cache.
void clear_cache();

// The identity of a session from the user-info answer (the sign-in's rule).
[[nodiscard]] PavoIdentity identity(const pavo_local_session::PavoSession& session,
                                    const pavo_local_session::auth::UserInfo& info);

// The identity reported for a verified session: name falls back to username when empty.
[[nodiscard]] PavoIdentity identity_of(const pavo_local_session::PavoSession& session);

// Wall-clock milliseconds since the Unix epoch, 0 before it.
[[nodiscard]] std::int64_t now_ms();

// The identity from the cache alone: never waits for the network or the session lock.
// Messages: "PAVO session unavailable", "PAVO login required", "PAVO identity must be validated".
[[nodiscard]] pavo::Result<PavoIdentity> require_authenticated_cached(std::string_view issuer);
[[nodiscard]] pavo::Result<PavoIdentity> require_authenticated_cached();

}  // namespace pavo_session

#pragma once
// Talking to the identity service about a stored session: user info, validation, refresh, and
// the whole decision that one status check makes while it holds the session lock.
//
// Every function here has three outcomes: a value, none (the user counts as signed out) or one
// message. None is never an error; it is the empty optional inside a successful Result.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth_client.hpp"
#include "lib.hpp"
#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace pavo_local_session::auth {

template <class T>
using Maybe = pavo::Result<std::optional<T>>;

// The user-info reply. Absent keys and null both read as not given.
struct UserInfo {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
};

// The token endpoint's reply to a refresh.
struct TokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
};

// The claims read from the payload of an access token that carries its own client id.
struct LegacyClaims {
  std::string iss;
  std::string sub;
  std::string client_id;
};

// Strict readers: unknown keys skipped; a key twice, a missing required key, a wrong type or
// trailing non-space text fail.
[[nodiscard]] std::optional<UserInfo> parse_userinfo(std::string_view body);
[[nodiscard]] std::optional<TokenResponse> parse_token_response(std::string_view body);
[[nodiscard]] std::optional<LegacyClaims> parse_legacy_claims(std::string_view body);

// v 1, iss the issuer byte for byte, sub and access_token not blank, expires_at above 0.
[[nodiscard]] bool valid_session_shape(const PavoSession& session, std::string_view issuer);
[[nodiscard]] bool valid_session_shape(const PavoSession& session);

// GET base + "/userinfo" with the token as bearer. None when the token is blank, cannot be
// sent in a header, or the service refuses it (400/401/403) or reports a blank sub.
[[nodiscard]] pavo::runtime::Task<Maybe<UserInfo>> userinfo_with(const Client& client,
                                                                 std::string base,
                                                                 std::string access_token);
// The same at the issuer of `context` with a client of its own (used by sign-in).
[[nodiscard]] pavo::runtime::Task<Maybe<UserInfo>> userinfo(Context context, std::string access_token);
[[nodiscard]] pavo::runtime::Task<Maybe<UserInfo>> userinfo(std::string access_token);

// Asks the service about the session's token; the session with the reported profile fields.
// Nothing is saved.
[[nodiscard]] pavo::runtime::Task<Maybe<PavoSession>> validate_with(const Client& client,
                                                                    std::string base,
                                                                    PavoSession session);

// Saves `verified` when it differs from `loaded` in any field; returns `verified`.
[[nodiscard]] pavo::Result<PavoSession> keep_verified(SessionLock& lock, const PavoSession& loaded,
                                                      const PavoSession& verified);

// A new refresh attempt id: the text form of a random version-4 UUID.
[[nodiscard]] std::string new_attempt_id();

// The client id to refresh with: the stored one, or the claim of a legacy access token.
[[nodiscard]] std::optional<std::string> refresh_client_id(const PavoSession& session,
                                                           std::string_view issuer);

// Trades the refresh token for a new access token (at most two token requests).
[[nodiscard]] pavo::runtime::Task<Maybe<PavoSession>> refresh(const Client& client, std::string base,
                                                              SessionLock& lock, PavoSession session);

// The whole decision under a held lock: load, refresh when expired, validate, reload when
// refused, refresh once when not done yet.
[[nodiscard]] pavo::runtime::Task<Maybe<PavoSession>> authenticate_locked(SessionLock& lock,
                                                                          const Client& client,
                                                                          std::string base);

// Takes the session lock, builds a client and runs authenticate_locked.
[[nodiscard]] pavo::runtime::Task<Maybe<PavoSession>> authenticate(Context context);
[[nodiscard]] pavo::runtime::Task<Maybe<PavoSession>> authenticate();

}  // namespace pavo_local_session::auth

#pragma once
// The browser sign-in command.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth_client.hpp"
#include "callback.hpp"
#include "identity_cache.hpp"
#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace pavo_session {

// True while a browser sign-in runs in this process; one at a time.
extern std::atomic<bool> LOGIN_RUNNING;

// What a sign-in talks to; tests aim it at a fake service and play the browser themselves.
struct LoginOptions {
  pavo_local_session::auth::Context context = pavo_local_session::auth::default_context();
  std::chrono::milliseconds callback_limit{600000};  // the user's time in the browser
  CallbackOptions callback;
  // Shows the authorization page; the system browser when empty.
  std::function<pavo::runtime::Task<pavo::Result<void>>(std::string url)> open_browser;
};

// The code-exchange answer of a sign-in.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;               // empty when none was issued
  std::optional<std::int64_t> expires_in;  // seconds; null reads as absent
};
[[nodiscard]] std::optional<TokenResponse> parse_token_response(std::string_view body);

// The sign-in's HTTP client: 10 s for each whole request; "OAuth HTTP client unavailable".
[[nodiscard]] pavo::Result<pavo_local_session::auth::Client> client(const pavo_local_session::auth::Context& context);

// The authorization page's URL for this sign-in; "Invalid PAVO authorization URL".
[[nodiscard]] pavo::Result<std::string> authorization_url(std::string_view issuer, std::string_view client_id,
                                                          std::string_view redirect_uri, std::string_view state,
                                                          std::string_view challenge);

// Opens `url` in the user's default browser: PAVO_OPENER when set, else xdg-open.
[[nodiscard]] pavo::runtime::Task<pavo::Result<void>> open_in_system_browser(std::string url);

// Signs the user in through the browser and stores the session; the new identity.
[[nodiscard]] pavo::runtime::Task<pavo::Result<PavoIdentity>> sign_in(LoginOptions options);

// Signs the user in through the system browser; the new identity as JSON.
pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_auth_login();

}  // namespace pavo_session

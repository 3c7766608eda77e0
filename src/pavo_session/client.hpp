#pragma once
// The saved client registration ("tolva-desktop-client.json" beside the session file), so that
// later sign-ins reuse their client id instead of registering again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth_client.hpp"
#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace pavo_session {

struct RegisteredClient {
  std::string issuer;
  std::string client_id;
  std::string redirect_uri;

  bool operator==(const RegisteredClient&) const = default;
};

// The registered-client file's path: the session file's path with its name replaced.
[[nodiscard]] pavo::Result<std::filesystem::path> client_path();

// The saved registration as written, or none when the file is absent, unreadable or not a
// record (exactly the three string keys issuer, client_id, redirect_uri; other keys ignored).
[[nodiscard]] std::optional<RegisteredClient> read_client();

// Writes the record as one compact JSON line, mode 0600. Messages: the session path's error,
// "OAuth client directory unavailable", "OAuth client serialization failed",
// "OAuth client could not be saved".
[[nodiscard]] pavo::Result<void> save_client(const RegisteredClient& client);

// The loopback port of a registration made with `issuer` whose redirect URI has exactly the
// form "http://127.0.0.1:<port>/callback"; none otherwise.
[[nodiscard]] std::optional<std::uint16_t> registered_callback_port(const RegisteredClient& client,
                                                                    std::string_view issuer);
[[nodiscard]] std::optional<std::uint16_t> registered_callback_port(const RegisteredClient& client);

// `registered_callback_port` of the saved registration.
[[nodiscard]] std::optional<std::uint16_t> saved_callback_port(std::string_view issuer);
[[nodiscard]] std::optional<std::uint16_t> saved_callback_port();

// The identity service's answer to a registration: only its client id is read.
struct RegistrationResponse {
  std::string client_id;
};

// The registration answer; none when the body is not a JSON object with a string client_id.
[[nodiscard]] std::optional<RegistrationResponse> parse_registration_response(std::string_view body);

// Registers a public client for `redirect_uri` at the context's issuer and saves it.
[[nodiscard]] pavo::runtime::Task<pavo::Result<RegisteredClient>> register_client(
    const pavo_local_session::auth::Context& context, const pavo_local_session::auth::Client& http,
    std::string redirect_uri);

}  // namespace pavo_session

#pragma once
// Proof key for the authorization code exchange (S256) and the state that ties the browser's
// redirect to this sign-in.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "pavo/result.hpp"

namespace pavo_session {

struct Pkce {
  std::string verifier;   // 64 base64url characters from 48 random bytes
  std::string challenge;  // base64url SHA-256 of the verifier, 43 characters
  std::string state;      // 32 further random bytes, 43 characters
};

// base64url (A-Z a-z 0-9 - _) without padding.
[[nodiscard]] std::string base64url(std::span<const unsigned char> bytes);

// The S256 code challenge of a verifier.
[[nodiscard]] std::string code_challenge(std::string_view verifier);

// `count` bytes from the cryptographically seeded random source, base64url-encoded.
[[nodiscard]] pavo::Result<std::string> random_base64url(std::size_t count);

// Draws the verifier, derives its challenge, then draws the state.
[[nodiscard]] pavo::Result<Pkce> make_pkce();

}  // namespace pavo_session

#pragma once
// The browser sign-in command.
#include <nlohmann/json.hpp>

#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace pavo_session {

// Signs the user in through the system browser; the new identity as JSON.
pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_auth_login();

}  // namespace pavo_session

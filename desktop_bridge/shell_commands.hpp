#pragma once
// Bodies of the shell's page commands that talk to the daemon and the identity cache.
// Each runs as its own task on the worker pool; a failure is the one message the page sees.
#include <string>

#include <nlohmann/json.hpp>

#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace mail_desktop_bridge {

// The daemon's GUI session token, after verifying the identity, the daemon and the owner.
pavo::runtime::Task<pavo::Result<std::string>> gui_session();
// The signed-in identity as JSON (keys in the order email, name, username, sub, expires_at), or null.
pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_identity();
// Signs out everywhere; succeeds with nothing.
pavo::runtime::Task<pavo::Result<void>> pavo_logout();
// Checks the owner binding, then always fails with the fixed sentence.
pavo::runtime::Task<pavo::Result<void>> login_google(std::string url);

}  // namespace mail_desktop_bridge

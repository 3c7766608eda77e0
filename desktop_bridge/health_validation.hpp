#pragma once
// The test of the daemon's /health answer, and what a failed health request means.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "pavo/result.hpp"

namespace desktop_instance {

// The daemon's answer to GET /health, read as an untyped JSON value.
using DaemonHealth = nlohmann::json;

// Checks that `health` comes from a compatible daemon with owner isolation serving `database`
// (the canonical mail database path). Pure.
[[nodiscard]] pavo::Result<void> validate_health(const DaemonHealth& health,
                                                 const std::filesystem::path& database);

}  // namespace desktop_instance

namespace mail_desktop_bridge {

// A health request to `url` that failed: false (not running) when nothing answered in time,
// otherwise the message that stops the caller.
[[nodiscard]] pavo::Result<bool> health_failure(const pavo_local_session::http::Error& error,
                                                const std::string& url);

}  // namespace mail_desktop_bridge

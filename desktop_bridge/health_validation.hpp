#pragma once
// The test of the daemon's /health answer.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pavo/result.hpp"

namespace desktop_instance {

// Checks that `health` comes from a compatible daemon with owner isolation serving `database`
// (the canonical mail database path). Pure.
[[nodiscard]] pavo::Result<void> validate_health(const nlohmann::json& health,
                                                 const std::filesystem::path& database);

}  // namespace desktop_instance

#pragma once
// The browser profile's own preferences, written before the browser starts: the window is an
// application, so the browser's offers and prompts (translation, saving passwords, address
// forms, restoring pages, promotions, permission prompts) stay away.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pavo/result.hpp"

namespace window_shell {

// The preferences the shell sets, as the nested object the browser keeps in its file.
const nlohmann::json& application_preferences();

// `existing` with every value of `application_preferences()` set (objects merged, other values
// replaced); anything else in `existing` stays.
nlohmann::json with_application_preferences(nlohmann::json existing);

// Writes the preferences into "<profile>/Default/Preferences", keeping what the browser wrote
// there before; a damaged file is replaced. The file is replaced atomically.
[[nodiscard]] pavo::Result<void> write_profile_preferences(const std::filesystem::path& user_data_dir);

}  // namespace window_shell

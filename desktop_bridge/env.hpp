#pragma once
// Reading the process environment the way the shell needs it: raw bytes, UTF-8 text, home folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/result.hpp"

namespace env {

// The variable's bytes, unchanged; none when it is unset.
std::optional<std::string> raw(const char* name);
// The variable as text; none when it is unset or not valid UTF-8.
std::optional<std::string> text(const char* name);
// The user's home folder: a non-empty HOME, else the user database; "home directory unavailable".
[[nodiscard]] pavo::Result<std::filesystem::path> home();

}  // namespace env

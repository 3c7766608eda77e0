#pragma once
// The user's well-known folders and the path patterns of command scopes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "window_shell/context.hpp"

namespace window_shell {

// The downloads folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of the user-dirs file, else
// "Downloads" in the home folder.
std::filesystem::path download_dir();

// The pattern with its leading variable ("$DOWNLOAD", "$HOME") replaced; none for an unknown one.
std::optional<std::string> expand_scope_pattern(std::string_view pattern);

// The path with "." and ".." resolved by their text, or none when it is not absolute.
std::optional<std::filesystem::path> normalized_absolute(const std::filesystem::path& path);

// True when the path matches an allow pattern of the scope and no deny pattern.
bool scope_allows(const Scope& scope, const std::filesystem::path& path);

}  // namespace window_shell

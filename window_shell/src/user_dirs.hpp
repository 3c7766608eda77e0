#pragma once
// The user's well-known folders and the path patterns of command scopes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/result.hpp"
#include "window_shell/context.hpp"

namespace window_shell {

// The downloads folder: $XDG_DOWNLOAD_DIR, else XDG_DOWNLOAD_DIR of the user-dirs file, else
// "Downloads" in the home folder.
std::filesystem::path download_dir();

// The pattern with its leading variable ("$DOWNLOAD", "$HOME") replaced; none for an unknown one.
// With `resolve_links` the folder the variable names has its symbolic links resolved.
std::optional<std::string> expand_scope_pattern(std::string_view pattern, bool resolve_links = false);

// The path with "." and ".." resolved by their text, or none when it is not absolute.
std::optional<std::filesystem::path> normalized_absolute(const std::filesystem::path& path);

// True when the path matches an allow pattern of the scope and no deny pattern.
bool scope_allows(const Scope& scope, const std::filesystem::path& path, bool resolve_links = false);

// The path a scoped command may act on, or the refusal "Not allowed to <verb> path <path>: …".
// Refused: text holding a NUL or another control character; a path that is not absolute; one
// outside the scope by its text ("." and ".." resolved); and one that leaves the scope once
// its symbolic links are resolved (checked against the scope's folders with their own links
// resolved). The result is the resolved path. No scope refuses everything.
pavo::Result<std::filesystem::path> scoped_path(const Scope* scope, std::string_view path, std::string_view verb);

}  // namespace window_shell

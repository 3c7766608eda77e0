#include "user_dirs.hpp"

#include <cstdlib>
#include <fstream>

#include "access.hpp"

namespace window_shell {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::filesystem::path home_dir() {
  std::string home = env("HOME");
  return home.empty() ? std::filesystem::path("/") : std::filesystem::path(home);
}

// XDG_DOWNLOAD_DIR="$HOME/Downloads" from the user-dirs file, when it is there.
std::optional<std::filesystem::path> from_user_dirs_file() {
  std::string config = env("XDG_CONFIG_HOME");
  std::filesystem::path file =
      (!config.empty() && config.front() == '/' ? std::filesystem::path(config) : home_dir() / ".config") /
      "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) return home_dir() / value.substr(value.size() > 5 ? 6 : 5);
    if (value.starts_with("/")) return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path download_dir() {
  std::string direct = env("XDG_DOWNLOAD_DIR");
  if (!direct.empty() && direct.front() == '/') return direct;
  if (auto configured = from_user_dirs_file()) return *configured;
  return home_dir() / "Downloads";
}

std::optional<std::string> expand_scope_pattern(std::string_view pattern) {
  if (!pattern.starts_with("$")) return std::string(pattern);
  auto end = pattern.find('/');
  std::string_view name = pattern.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : pattern.substr(end);
  std::filesystem::path base;
  if (name == "DOWNLOAD")
    base = download_dir();
  else if (name == "HOME")
    base = home_dir();
  else
    return std::nullopt;
  auto normal = normalized_absolute(base);
  if (!normal) return std::nullopt;
  std::string text = normal->string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text + std::string(rest);
}

std::optional<std::filesystem::path> normalized_absolute(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  auto normal = path.lexically_normal();
  std::string text = normal.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

bool scope_allows(const Scope& scope, const std::filesystem::path& path) {
  auto normal = normalized_absolute(path);
  if (!normal) return false;
  std::string text = normal->string();
  auto matches = [&](const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
      auto expanded = expand_scope_pattern(pattern);
      if (expanded && glob_match(*expanded, text)) return true;
    }
    return false;
  };
  return matches(scope.allow) && !matches(scope.deny);
}

}  // namespace window_shell

#include "user_dirs.hpp"

#include <cstdlib>
#include <fstream>

#include "access.hpp"
#include "excerpt.hpp"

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

std::optional<std::string> expand_scope_pattern(std::string_view pattern, bool resolve_links) {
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
  if (resolve_links) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(*normal, ec);
    if (ec) return std::nullopt;
    normal = resolved;
  }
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

bool scope_allows(const Scope& scope, const std::filesystem::path& path, bool resolve_links) {
  auto normal = normalized_absolute(path);
  if (!normal) return false;
  std::string text = normal->string();
  auto matches = [&](const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
      auto expanded = expand_scope_pattern(pattern, resolve_links);
      if (expanded && glob_match(*expanded, text)) return true;
    }
    return false;
  };
  return matches(scope.allow) && !matches(scope.deny);
}

namespace {

// The path as a message may show it: control characters written as \u escapes, and only the
// beginning of a path too long to be a real one.
std::string printable(std::string_view whole) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view path = whole.substr(0, excerpt_cut(whole));
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return path.size() == whole.size() ? out : out + excerpt_tail(whole.size());
}

bool holds_control_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

pavo::Result<std::filesystem::path> scoped_path(const Scope* scope, std::string_view path, std::string_view verb) {
  const std::string refused = "Not allowed to " + std::string(verb) + " path " + printable(path) + ": ";
  // The text is checked whole, but the system reads a path only up to its first NUL.
  if (holds_control_character(path)) return pavo::fail(refused + "it holds a control character");
  auto normal = normalized_absolute(std::filesystem::path(std::string(path)));
  if (!normal || !scope || !scope_allows(*scope, *normal)) return pavo::fail(refused + "it is outside the allowed folders");
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(*normal, ec);
  if (ec || !scope_allows(*scope, resolved, true))
    return pavo::fail(refused + "it is outside the allowed folders");
  return resolved;
}

}  // namespace window_shell

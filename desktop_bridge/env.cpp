// Environment access: raw bytes, UTF-8 text and the home folder.
#include "env.hpp"

#include "sys_util.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace env {

std::optional<std::string> raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> text(const char* name) {
  auto value = raw(name);
  if (!value || !pavo_local_session::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

pavo::Result<std::filesystem::path> home() {
  if (auto value = raw("HOME"); value && !value->empty()) return std::filesystem::path(*value);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return pavo::fail("home directory unavailable");
}

}  // namespace env

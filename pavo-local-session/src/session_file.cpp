// Where the shared session file lives, reading it, and the wall clock.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "lib.hpp"
#include "pavo/private_files.hpp"
#include "sys_util.hpp"

namespace pavo_local_session {

std::int64_t chrono_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

bool PavoSession::is_expired() const { return is_expired_at(chrono_now_ms()); }

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_dir && *found->pw_dir) return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

pavo::Result<std::filesystem::path> session_path() {
  if (auto configured = env_text("PAVO_SESSION_PATH")) return std::filesystem::path(*configured);
  auto home = home_dir();
  if (!home) return pavo::fail("home directory not found");
  return *home / ".pavo" / "session";
}

namespace {

// The whole file, or none when it does not exist, or the error's text. Only a regular file is
// read: a FIFO in its place would hold every identity check (and the session lock) for ever.
pavo::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  auto content = pavo::read_regular_file(path);
  if (!content) {
    if (content.error().code == ENOENT) return std::optional<std::string>();
    return pavo::fail(std::move(content.error().text));
  }
  return std::optional<std::string>(std::move(*content));
}

}  // namespace

pavo::Result<std::optional<PavoSession>> load_at(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content) return pavo::fail("read " + path.string() + ": " + content.error());
  if (!*content) return std::optional<PavoSession>();
  if (!is_valid_utf8(**content))
    return pavo::fail("read " + path.string() + ": " + std::string(kInvalidUtf8Text));
  auto session = parse_session_text(**content);
  if (!session) return pavo::fail("corrupt " + path.string() + ": " + session.error());
  return std::optional<PavoSession>(std::move(*session));
}

pavo::Result<std::optional<PavoSession>> load() {
  auto path = session_path();
  if (!path) return pavo::fail(path.error());
  return load_at(*path);
}

}  // namespace pavo_local_session

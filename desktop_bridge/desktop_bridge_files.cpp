// The daemon's GUI session token, the mailbox owner file, and small private files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop_bridge.hpp"
#include "desktop_instance.hpp"
#include "identity_cache.hpp"
#include "sys_util.hpp"
#include "text_util.hpp"
#include "unique_fd.hpp"
#include "web_url.hpp"

namespace mail_desktop_bridge {
namespace {

// The largest GUI session or owner file that is read: both hold one short line.
constexpr off_t kMaxSmallFile = 64 * 1024;

// The whole of a small file that this user's daemon or this program wrote: a regular file of
// ours, not reached through a symbolic link. Whatever another user may have put in its place
// (the files can sit in a shared folder) is refused: never followed, never waited on (a FIFO),
// never read without end (a device) and never trusted.
std::expected<std::string, std::string> read_own_small_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno == ELOOP ? std::string("is a symbolic link") : std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  if (st.st_uid != ::geteuid()) return std::unexpected(std::string("owned by another user"));
  if (st.st_size > kMaxSmallFile) return std::unexpected(std::string("larger than 64 KiB"));
  std::string out;
  char buffer[4096];
  while (out.size() <= static_cast<std::size_t>(kMaxSmallFile)) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
  return std::unexpected(std::string("larger than 64 KiB"));  // it grew while being read
}

bool valid_subject(std::string_view subject) {
  return !trim(subject).empty() && subject.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

pavo::Result<std::string> session_token() {
  auto path = desktop_instance::session_path();
  if (!path) return pavo::fail(path.error());
  auto content = read_own_small_file(*path);
  if (!content) return pavo::fail("Mail GUI session: " + content.error());
  if (!pavo_local_session::is_valid_utf8(*content)) return pavo::fail("Mail GUI session: stream did not contain valid UTF-8");
  std::string_view token = trim(*content);
  if (token.empty()) return pavo::fail("PAVO Mail GUI session unavailable");
  return std::string(token);
}

pavo::Result<void> set_active_owner(std::string_view subject) {
  if (!valid_subject(subject)) return pavo::fail("PAVO identity has no valid subject");
  auto path = desktop_instance::owner_path();
  if (!path) return pavo::fail(path.error());
  if (!path->has_filename()) return pavo::fail("Mail owner path has no file name");
  std::string content(subject);
  content += '\n';
  auto replaced = replace_private_file(*path, content);
  if (!replaced)
    return pavo::fail((replaced.error().stage == PrivateFileError::rename ? "activate Mail owner: " : "write Mail owner: ") +
                      replaced.error().text);
  return {};
}

pavo::Result<void> clear_active_owner() {
  auto path = desktop_instance::owner_path();
  if (!path) return pavo::fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return pavo::fail("clear Mail owner: " + std::string(std::strerror(errno)));
  return {};
}

pavo::Result<void> require_mail_owner() {
  auto identity = pavo_session::require_authenticated_cached();
  if (!identity) return pavo::fail(identity.error());
  auto path = desktop_instance::owner_path();
  if (!path) return pavo::fail(path.error());
  auto content = read_own_small_file(*path);
  if (!content || !pavo_local_session::is_valid_utf8(*content)) return pavo::fail("PAVO Mail identity must be verified");
  if (trim(*content) != identity->sub) return pavo::fail("PAVO Mail identity changed; verify login again");
  return {};
}

}  // namespace mail_desktop_bridge

// The daemon's GUI session token, the mailbox owner file, and small private files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop_bridge.hpp"
#include "desktop_instance.hpp"
#include "identity_cache.hpp"
#include "sys_util.hpp"
#include "text_util.hpp"
#include "unique_fd.hpp"
#include "web_url.hpp"

namespace mail_desktop_bridge {
namespace {

// The whole regular file, or why it cannot be had. What is put in its place instead (a FIFO
// that would hold the reading thread forever, a device that never ends) is refused at once.
std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " is not a regular file");
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool valid_subject(std::string_view subject) {
  return !trim(subject).empty() && subject.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

pavo::Result<std::string> session_token() {
  auto path = desktop_instance::session_path();
  if (!path) return pavo::fail(path.error());
  auto content = read_whole(*path);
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
  auto content = read_whole(*path);
  if (!content || !pavo_local_session::is_valid_utf8(*content)) return pavo::fail("PAVO Mail identity must be verified");
  if (trim(*content) != identity->sub) return pavo::fail("PAVO Mail identity changed; verify login again");
  return {};
}

}  // namespace mail_desktop_bridge

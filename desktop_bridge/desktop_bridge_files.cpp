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

// The GUI session and owner files lie beside the database or where MAIL_MCP_GUI_SESSION_PATH
// says, which may be a folder other users can write to: only a regular file of this user, not
// reached through a link and of at most one short line's size, is trusted.
constexpr pavo::ReadRules kOwnSmallFile{.follow_links = false, .own_only = true, .max_size = 64 * 1024};

bool valid_subject(std::string_view subject) {
  return !trim(subject).empty() && subject.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

pavo::Result<std::string> session_token() {
  auto path = desktop_instance::session_path();
  if (!path) return pavo::fail(path.error());
  auto content = pavo::read_regular_file(*path, kOwnSmallFile);
  if (!content) return pavo::fail("Mail GUI session: " + content.error().text);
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
  auto content = pavo::read_regular_file(*path, kOwnSmallFile);
  if (!content || !pavo_local_session::is_valid_utf8(*content)) return pavo::fail("PAVO Mail identity must be verified");
  if (trim(*content) != identity->sub) return pavo::fail("PAVO Mail identity changed; verify login again");
  return {};
}

}  // namespace mail_desktop_bridge

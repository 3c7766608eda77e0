// The daemon's GUI session token, the mailbox owner file, and small private files.
#include <fcntl.h>
#include <sys/random.h>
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

// The whole file, or errno.
std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool valid_subject(std::string_view subject) {
  return !trim(subject).empty() && subject.find_first_of("\r\n") == std::string_view::npos;
}

// Letters and digits from the system's random source.
std::string random_name(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  while (name.size() < length) {
    unsigned char random[32];
    ssize_t n = ::getrandom(random, sizeof random, 0);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n && name.size() < length; ++i)
      if (random[i] < 248) name += kAlphabet[random[i] % 62];  // 248 = 4 * 62: no bias
  }
  return name;
}

}  // namespace

std::expected<void, PrivateFileError> replace_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto os = [](PrivateFileError::Stage stage) { return std::unexpected(PrivateFileError{stage, std::strerror(errno)}); };
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A fresh file under a name nobody can guess: nothing planted beforehand (a link, a FIFO, a
  // file of someone else's) is ever opened for writing.
  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = folder / ("." + path.filename().native() + ".tmp-" + random_name(12));
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && (errno != EEXIST || attempt >= 100)) return os(PrivateFileError::write);
  }
  auto written = [&]() -> std::expected<void, PrivateFileError> {
    for (std::string_view rest = bytes; !rest.empty();) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os(PrivateFileError::write);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fchmod(fd.get(), 0600) != 0) return os(PrivateFileError::write);
    while (::fsync(fd.get()) != 0)
      if (errno != EINTR) return os(PrivateFileError::write);
    if (::rename(temp.c_str(), path.c_str()) != 0) return os(PrivateFileError::rename);
    return {};
  }();
  if (!written) ::unlink(temp.c_str());
  return written;
}

pavo::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto replaced = replace_private_file(path, bytes);
  if (!replaced) return pavo::fail(std::move(replaced.error().text));
  return {};
}

pavo::Result<std::string> session_token() {
  auto path = desktop_instance::session_path();
  if (!path) return pavo::fail(path.error());
  auto content = read_whole(*path);
  if (!content) return pavo::fail("Mail GUI session: " + std::string(std::strerror(content.error())));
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

#pragma once
// Files and folders that only the user may read: folders created 0700 and files 0600 whatever
// the umask, files replaced whole without ever writing through what was put in their place,
// and lock files that are never reached through a symbolic link.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pavo/result.hpp"
#include "pavo/unique_fd.hpp"

namespace pavo {

// Creates `folder` and every missing parent with mode 0700; a folder that exists keeps its mode.
inline std::error_code create_private_folders(const std::filesystem::path& folder) {
  auto is_folder = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (folder.empty() || is_folder(folder)) return {};
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return {errno, std::generic_category()};
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      ::chmod(it->c_str(), 0700);  // the umask may have taken bits away
    } else if (!(errno == EEXIST && is_folder(*it))) {
      return {errno, std::generic_category()};
    }
  }
  if (!is_folder(folder)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Letters and digits from the system's random source.
inline std::string random_file_name(std::size_t length) {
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

// Replaces `path` with a file of mode 0600 holding `bytes`: written to a new file of a random
// name beside it (never one that exists, never through a link, never a FIFO), flushed, then
// renamed over `path`. Whatever was at `path` (a link included) is replaced, never written
// through. The temporary file is removed on failure.
struct PrivateFileError {
  enum Stage { write, rename } stage;
  std::string text;  // the operating system's text
};
[[nodiscard]] inline std::expected<void, PrivateFileError> replace_private_file(const std::filesystem::path& path,
                                                                                std::string_view bytes) {
  auto os = [](PrivateFileError::Stage stage) { return std::unexpected(PrivateFileError{stage, std::strerror(errno)}); };
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A fresh file under a name nobody can guess: nothing planted beforehand (a link, a FIFO, a
  // file of someone else's) is ever opened for writing.
  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = folder / ("." + path.filename().native() + ".tmp-" + random_file_name(12));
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

// The same with the operating system's text alone as the error.
[[nodiscard]] inline Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  auto replaced = replace_private_file(path, bytes);
  if (!replaced) return fail(std::move(replaced.error().text));
  return {};
}

// Why a file could not be read: the system's error number and text, or 0 and "not a regular
// file" for anything but a regular file in its place.
struct ReadError {
  int code = 0;
  std::string text;
};

// What a reader asks of a file beyond being regular, for files that may sit where another user
// can put something in their place (a folder named by the environment, a shared folder).
struct ReadRules {
  bool follow_links = true;                                   // false: a symbolic link is refused
  bool own_only = false;                                      // true: only a file of this user
  std::size_t max_size = std::numeric_limits<std::size_t>::max();  // a larger file is refused
};

// The whole content of the regular file at `path` (a link to one is followed unless `rules`
// say otherwise). A FIFO put in its place, which would hold the reader for ever, or a device
// that never ends, is refused at once; so is a folder, with the system's text for reading one.
[[nodiscard]] inline std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                                           const ReadRules& rules = {}) {
  auto os = [](int code) { return std::unexpected(ReadError{code, std::generic_category().message(code)}); };
  const int nofollow = rules.follow_links ? 0 : O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow));
  if (!fd && errno == ELOOP && !rules.follow_links) return std::unexpected(ReadError{ELOOP, "is a symbolic link"});
  if (!fd) return os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os(errno);
  if (S_ISDIR(st.st_mode)) return os(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{0, "not a regular file"});
  if (rules.own_only && st.st_uid != ::geteuid()) return std::unexpected(ReadError{0, "owned by another user"});
  const auto too_large = [&] {
    return std::unexpected(ReadError{EFBIG, "larger than " + std::to_string(rules.max_size) + " bytes"});
  };
  if (static_cast<std::uintmax_t>(st.st_size) > rules.max_size) return too_large();
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os(errno);
    }
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > rules.max_size) return too_large();  // it grew while being read
  }
}

// Opens a lock file for reading and writing, creating it with mode 0600 when it is missing
// (an existing one keeps its mode and content). A symbolic link, anything but a regular file or a
// file of another user in its place is refused with a message naming the path; other failures
// are the system's text.
inline Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      if (::fchmod(fd.get(), 0600) != 0) return fail(std::generic_category().message(errno));
      return fd;
    }
    if (errno != EEXIST) return fail(std::generic_category().message(errno));
    // O_NONBLOCK: a FIFO put in its place must not stall the opening.
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT) continue;  // removed in between: create it again
      if (errno == ELOOP) return fail(path.string() + " is a symbolic link; it is not followed");
      return fail(std::generic_category().message(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(std::generic_category().message(errno));
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    // Another user's lock file (planted in a shared folder) would let that user decide whether
    // this program runs: it is not used.
    if (st.st_uid != ::geteuid()) return fail(path.string() + " belongs to another user; it is not used");
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return fail(path.string() + " keeps disappearing");
}

}  // namespace pavo

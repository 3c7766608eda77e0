#pragma once
// Files and folders that only the user may read: folders created 0700 and files 0600 whatever
// the umask, and lock files that are never reached through a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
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

// Opens a lock file for reading and writing, creating it with mode 0600 when it is missing
// (an existing one keeps its mode and content). A symbolic link or anything but a regular file
// in its place is refused with a message naming the path; other failures are the system's text.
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
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return fail(path.string() + " keeps disappearing");
}

}  // namespace pavo

#include "temp_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace window_shell {
namespace {

// Deeper than the browser ever nests its temporary files.
constexpr int kMaxDepth = 32;

std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes everything inside the folder open at `dir`, never through a link.
bool remove_contents(int dir, int depth) {
  bool all = true;
  for (const std::string& name : names_in(dir)) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      all = all && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      pavo::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub || depth >= kMaxDepth || !remove_contents(sub.get(), depth + 1) ||
          ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0)
        all = false;
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      all = false;
    }
  }
  return all;
}

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// A folder of ours whose run is provably over: its lock file can be taken. It is removed while
// the lock is held, so that no other start removes it at the same time.
bool remove_if_abandoned(int parent, const std::string& name) {
  struct stat seen {};
  if (::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode)) return false;
  pavo::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0) return false;
  // The one looked at, not something put in its place meanwhile.
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return false;
  const std::string lock_name(kRunLockName);
  pavo::UniqueFd lock(::openat(dir.get(), lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat lock_st {};
  if (!lock || ::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode) || lock_st.st_uid != ::geteuid())
    return false;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its run is live
  // Its run removed it just before letting go of the lock: nothing is left to do.
  if (::fstat(lock.get(), &lock_st) != 0 || lock_st.st_nlink == 0) return false;
  return remove_contents(dir.get(), 0) && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

TempFolder TempFolder::make(const std::filesystem::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  TempFolder folder;
  if (::mkdtemp(pattern.data()) == nullptr) return folder;
  folder.path_ = pattern;
  // The lock file is made and locked under another name and then renamed: a start that looks
  // meanwhile sees no lock file, or one that is held.
  pavo::UniqueFd dir(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return folder;
  const std::string locking = std::string(kRunLockName) + ".new";
  pavo::UniqueFd lock(
      ::openat(dir.get(), locking.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return folder;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 &&
      ::renameat(dir.get(), locking.c_str(), dir.get(), std::string(kRunLockName).c_str()) == 0) {
    folder.lock_ = std::move(lock);
    return folder;
  }
  ::unlinkat(dir.get(), locking.c_str(), 0);
  return folder;
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void TempFolder::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  lock_.reset();
}

std::size_t remove_abandoned_temp_folders(const std::filesystem::path& parent, std::string_view prefix) {
  pavo::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  std::size_t removed = 0;
  for (const std::string& name : names_in(dir.get()))
    if (is_temp_name(name, prefix) && remove_if_abandoned(dir.get(), name)) ++removed;
  return removed;
}

}  // namespace window_shell

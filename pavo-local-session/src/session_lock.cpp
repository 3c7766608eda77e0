// The session lock: the exclusive lock on "<session>.lock", the generation kept in it, and
// the atomic writes of the session file made under it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include <limits>
#include <thread>

#include "lib.hpp"
#include "pavo/private_files.hpp"
#include "sys_util.hpp"

namespace pavo_local_session {

namespace {

std::filesystem::path folder_of(const std::filesystem::path& file) {
  auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::filesystem::path lock_file_of(const std::filesystem::path& session_file) {
  return std::filesystem::path(session_file.native() + ".lock");
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `folder` and every missing parent with mode 0700; an existing folder keeps its mode.
pavo::Result<void> create_private_folders(const std::filesystem::path& folder) {
  if (is_folder(folder)) return {};
  // Walk up to the first entry that exists; creating below it reports whatever is in the way.
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (errno != ENOENT || p == p.parent_path()) break;
  }
  if (missing.empty()) return pavo::fail("mkdir " + folder.string() + ": " + os_error_text(EEXIST));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      // The umask may have taken bits away; a folder created here is private and usable.
      ::chmod(it->c_str(), 0700);
    } else if (!(errno == EEXIST && is_folder(*it))) {
      return pavo::fail("mkdir " + folder.string() + ": " + os_error_text(errno));
    }
  }
  return {};
}

pavo::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pavo::fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

pavo::Result<void> flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return pavo::fail(os_error_text(errno));
  }
  return {};
}

// Makes a rename inside `folder` durable. A folder that cannot be opened or a file system that
// cannot sync folders is tolerated; a real I/O failure is reported.
pavo::Result<void> flush_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return {};
  while (::fsync(dir.get()) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINVAL || err == ENOTSUP || err == EROFS) return {};
    return pavo::fail(os_error_text(err));
  }
  return {};
}

// ".tmp" followed by six random letters and digits.
std::string temporary_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  std::string name = ".tmp";
  for (unsigned char r : random) name += kAlphabet[r % (sizeof kAlphabet - 1)];
  return name;
}

constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

// The generation held by the lock file's text.
std::optional<std::uint64_t> parse_generation(std::string_view text) {
  if (text.empty()) return 0;
  text = trim_white(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxGeneration - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

SessionLock::~SessionLock() {
  if (file_) (void)::flock(file_.get(), LOCK_UN);
}

pavo::Result<SessionLock> SessionLock::acquire() {
  auto path = session_path();
  if (!path) return pavo::fail(path.error());
  return acquire_at(std::move(*path));
}

pavo::Result<SessionLock> SessionLock::acquire_at(std::filesystem::path session_file,
                                                  LockTiming timing) {
  if (auto made = create_private_folders(folder_of(session_file)); !made)
    return pavo::fail(made.error());
  const auto lock_path = lock_file_of(session_file);
  // Never through a link: the generation is written into this file.
  auto opened = pavo::open_lock_file(lock_path);
  if (!opened) return pavo::fail("open PAVO session lock: " + opened.error());
  UniqueFd fd = std::move(*opened);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return SessionLock(std::move(session_file), std::move(fd));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return pavo::fail("lock PAVO session: " + os_error_text(err));
    if (std::chrono::steady_clock::now() - started >= timing.give_up_after)
      return pavo::fail("Timed out waiting for PAVO session lock");
    std::this_thread::sleep_for(timing.retry_interval);
  }
}

pavo::Result<std::uint64_t> SessionLock::generation() const {
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) return pavo::fail(os_error_text(errno));
  auto content = read_to_end(file_.get());
  if (!content) return pavo::fail(content.error());
  if (!is_valid_utf8(*content)) return pavo::fail(std::string(kInvalidUtf8Text));
  auto value = parse_generation(*content);
  if (!value) return pavo::fail("Invalid PAVO session generation");
  return *value;
}

pavo::Result<void> SessionLock::advance_generation() {
  auto current = generation();
  if (!current) return pavo::fail(current.error());
  if (*current == kMaxGeneration) return pavo::fail("PAVO session generation exhausted");
  const std::string digits = std::to_string(*current + 1);
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) return pavo::fail(os_error_text(errno));
  if (auto written = write_all(file_.get(), digits); !written) return written;
  if (::ftruncate(file_.get(), static_cast<off_t>(digits.size())) != 0)
    return pavo::fail(os_error_text(errno));
  return flush_to_disk(file_.get());
}

pavo::Result<std::optional<PavoSession>> SessionLock::load() const { return load_at(path_); }

pavo::Result<std::filesystem::path> SessionLock::save(const PavoSession& session) {
  if (auto advanced = advance_generation(); !advanced) return pavo::fail(advanced.error());
  return save_refreshed(session);
}

pavo::Result<std::filesystem::path> SessionLock::save_refreshed(const PavoSession& session) {
  const auto folder = folder_of(path_);
  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    temporary = folder / temporary_name();
    fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno != EEXIST || attempt >= 100)) return pavo::fail(os_error_text(errno));
  }
  auto written = [&]() -> pavo::Result<void> {
    if (::fchmod(fd.get(), 0600) != 0) return pavo::fail(os_error_text(errno));
    if (auto w = write_all(fd.get(), session_file_text(session)); !w) return w;
    if (auto f = flush_to_disk(fd.get()); !f) return f;
    if (::rename(temporary.c_str(), path_.c_str()) != 0) return pavo::fail(os_error_text(errno));
    return {};
  }();
  if (!written) {
    ::unlink(temporary.c_str());
    return pavo::fail(written.error());
  }
  fd.reset();
  // Without this a power loss could bring the old file back, and with it a refresh token that
  // the identity service has already retired.
  if (auto synced = flush_folder(folder); !synced) return pavo::fail(synced.error());
  return path_;
}

pavo::Result<void> SessionLock::clear() {
  if (auto advanced = advance_generation(); !advanced) return advanced;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return pavo::fail("remove " + path_.string() + ": " + os_error_text(errno));
  return {};
}

}  // namespace pavo_local_session

#pragma once
// The shared session library: the signed-in session record, the session file that the vendor's
// desktop programs share, the cross-process lock beside it (with the session generation), and
// sign-out everywhere.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/result.hpp"
#include "pavo/unique_fd.hpp"
#include "pavo/runtime.hpp"

namespace pavo_local_session {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock stands before the epoch.
[[nodiscard]] std::int64_t chrono_now_ms();

// The signed-in session as kept in the shared session file.
struct PavoSession {
  std::uint32_t v = 0;
  std::string iss;
  std::string sub;
  std::string email;
  std::string name;
  std::string username;
  std::string access_token;
  std::string refresh_token;
  std::string client_id;       // may be empty
  std::int64_t expires_at = 0;  // milliseconds since the Unix epoch
  std::string refresh_attempt;  // empty when no refresh is pending

  // True when `expires_at` is at or before `chrono_now_ms()`; no margin.
  [[nodiscard]] bool is_expired() const;
  // The same test against a given clock reading.
  [[nodiscard]] bool is_expired_at(std::int64_t now_ms) const { return expires_at <= now_ms; }

  bool operator==(const PavoSession&) const = default;
};

// The exact bytes of the session file for `session` (two-space indent, fixed key order,
// no trailing line feed).
[[nodiscard]] std::string session_file_text(const PavoSession& session);

// Parses the text of a session file strictly. The message is the reader's own text with line
// and column (no path prefix).
[[nodiscard]] pavo::Result<PavoSession> parse_session_text(std::string_view text);

// Path of the shared session file: `PAVO_SESSION_PATH` when set, valid UTF-8 and not blank
// (used untrimmed), else ".pavo/session" in the home folder; "home directory not found".
[[nodiscard]] pavo::Result<std::filesystem::path> session_path();

// Reads the session file at `path` without the lock. No file: no session.
// Errors: "read {path}: {error}" and "corrupt {path}: {error}".
[[nodiscard]] pavo::Result<std::optional<PavoSession>> load_at(const std::filesystem::path& path);

// `load_at(session_path())`.
[[nodiscard]] pavo::Result<std::optional<PavoSession>> load();

// The user's home folder: a non-empty HOME, else the system's user database; none when unknown.
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

// Path of the office program's account file: `PAVO_OFFICE_ACCOUNT_PATH` when set, valid UTF-8
// and not blank (untrimmed), else "oauth-account.json" in the office program's folder of the
// user's configuration folder; none when that cannot be determined.
[[nodiscard]] std::optional<std::filesystem::path> office_account_path();

// Removes the file at `path`; every error (absence, permissions, a folder in its place) is ignored.
void remove_if_exists(const std::filesystem::path& path);

// How long and how often `SessionLock::acquire` tries a lock held elsewhere.
struct LockTiming {
  std::chrono::milliseconds retry_interval{25};
  std::chrono::milliseconds give_up_after{30000};
};

// The held cross-process lock on "<session path>.lock". Every read-modify-write of the session
// file happens while one is held. Move-only; destroying it releases the lock.
class SessionLock {
 public:
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&&) noexcept = default;  // closing the old file frees its lock
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

  // Takes the lock for the file at `session_path()`, waiting up to about 30 s.
  [[nodiscard]] static pavo::Result<SessionLock> acquire();
  // The same for a given session file path and timing (the path is not consulted from the
  // environment).
  [[nodiscard]] static pavo::Result<SessionLock> acquire_at(std::filesystem::path session_file,
                                                            LockTiming timing = {});
  // `acquire` run on the runtime's blocking pool. When the awaiting caller goes away first, a
  // lock obtained later is released at once; "PAVO session lock task failed".
  [[nodiscard]] static pavo::runtime::Task<pavo::Result<SessionLock>> acquire_async();
  [[nodiscard]] static pavo::runtime::Task<pavo::Result<SessionLock>> acquire_async_at(
      std::filesystem::path session_file, LockTiming timing = {});

  // Path of the session file (not the lock file).
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The session generation stored in the lock file.
  [[nodiscard]] pavo::Result<std::uint64_t> generation() const;
  // Adds 1 to the generation in the lock file and flushes it.
  [[nodiscard]] pavo::Result<void> advance_generation();

  // `load_at(path())`.
  [[nodiscard]] pavo::Result<std::optional<PavoSession>> load() const;
  // Advances the generation, then writes like `save_refreshed`.
  [[nodiscard]] pavo::Result<std::filesystem::path> save(const PavoSession& session);
  // Replaces the session file atomically; the generation is left alone.
  [[nodiscard]] pavo::Result<std::filesystem::path> save_refreshed(const PavoSession& session);
  // Advances the generation, then removes the session file.
  [[nodiscard]] pavo::Result<void> clear();
  // Clears the session, then removes the browser agent's and the office program's sign-in files.
  [[nodiscard]] pavo::Result<void> logout_everywhere();

 private:
  SessionLock(std::filesystem::path path, pavo::UniqueFd file)
      : path_(std::move(path)), file_(std::move(file)) {}

  std::filesystem::path path_;
  pavo::UniqueFd file_;  // the lock file, locked exclusively
};

}  // namespace pavo_local_session

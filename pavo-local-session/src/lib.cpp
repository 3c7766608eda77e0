// Temporary bodies: the interface is fixed, the implementation follows.
#include "lib.hpp"

namespace pavo_local_session {

std::int64_t chrono_now_ms() { return 0; }
bool PavoSession::is_expired() const { return is_expired_at(chrono_now_ms()); }
std::string session_file_text(const PavoSession&) { return {}; }
pavo::Result<PavoSession> parse_session_text(std::string_view) { return pavo::fail("not built yet"); }
pavo::Result<std::filesystem::path> session_path() { return pavo::fail("home directory not found"); }
pavo::Result<std::optional<PavoSession>> load_at(const std::filesystem::path&) { return std::nullopt; }
pavo::Result<std::optional<PavoSession>> load() { return std::nullopt; }
std::optional<std::filesystem::path> home_dir() { return std::nullopt; }
std::optional<std::filesystem::path> office_account_path() { return std::nullopt; }
void remove_if_exists(const std::filesystem::path&) {}

SessionLock::SessionLock(SessionLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
SessionLock& SessionLock::operator=(SessionLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
SessionLock::~SessionLock() { release(); }
void SessionLock::release() noexcept {}
pavo::Result<SessionLock> SessionLock::acquire() { return pavo::fail("not built yet"); }
pavo::Result<SessionLock> SessionLock::acquire_at(std::filesystem::path, LockTiming) { return pavo::fail("not built yet"); }
pavo::runtime::Task<pavo::Result<SessionLock>> SessionLock::acquire_async() { co_return pavo::fail("not built yet"); }
pavo::runtime::Task<pavo::Result<SessionLock>> SessionLock::acquire_async_at(std::filesystem::path, LockTiming) {
  co_return pavo::fail("not built yet");
}
pavo::Result<std::uint64_t> SessionLock::generation() const { return 0; }
pavo::Result<void> SessionLock::advance_generation() { return {}; }
pavo::Result<std::optional<PavoSession>> SessionLock::load() const { return std::nullopt; }
pavo::Result<std::filesystem::path> SessionLock::save(const PavoSession&) { return path_; }
pavo::Result<std::filesystem::path> SessionLock::save_refreshed(const PavoSession&) { return path_; }
pavo::Result<void> SessionLock::clear() { return {}; }
pavo::Result<void> SessionLock::logout_everywhere() { return {}; }

}  // namespace pavo_local_session

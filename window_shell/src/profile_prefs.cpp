#include "profile_prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "pavo/private_files.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

void merge_into(json& target, const json& values) {
  for (const auto& [key, value] : values.items()) {
    if (value.is_object() && target.contains(key) && target[key].is_object())
      merge_into(target[key], value);
    else
      target[key] = value;
  }
}

// The whole of a regular file; none for anything else (missing, a link, a FIFO, unreadable).
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  pavo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

const json& application_preferences() {
  static const json prefs = json::parse(R"({
    "translate": {"enabled": false},
    "credentials_enable_service": false,
    "credentials_enable_autosignin": false,
    "autofill": {"enabled": false, "profile_enabled": false, "credit_card_enabled": false},
    "payments": {"can_make_payment_enabled": false},
    "profile": {
      "password_manager_enabled": false,
      "password_manager_leak_detection": false,
      "exit_type": "Normal",
      "exited_cleanly": true,
      "default_content_setting_values": {"notifications": 2, "geolocation": 2}
    },
    "browser": {"check_default_browser": false, "has_seen_welcome_page": true},
    "signin": {"allowed": false, "allowed_on_next_startup": false},
    "sync_promo": {"show_on_first_run_allowed": false, "user_skipped": true},
    "incognito": {"mode_availability": 1},
    "search": {"suggest_enabled": false},
    "alternate_error_pages": {"enabled": false}
  })");
  return prefs;
}

json with_application_preferences(json existing) {
  if (!existing.is_object()) existing = json::object();
  merge_into(existing, application_preferences());
  return existing;
}

pavo::Result<void> write_profile_preferences(const std::filesystem::path& user_data_dir) {
  namespace fs = std::filesystem;
  const fs::path folder = user_data_dir / "Default";
  const fs::path file = folder / "Preferences";
  // The profile holds cookies and the page's storage: private to the user.
  std::error_code ec = pavo::create_private_folders(folder);
  if (ec) return pavo::fail("Cannot create the browser profile folder " + folder.string() + ": " + ec.message());

  json existing = json::object();
  if (auto text = read_regular_file(file)) {
    existing = json::parse(*text, nullptr, false);
    if (existing.is_discarded()) existing = json::object();
  }
  const std::string text = with_application_preferences(std::move(existing)).dump();
  // Under a fresh name nobody can guess, then renamed over the file: nothing put in its place
  // (a link, a FIFO, a hard link to another file) is written through or waited on.
  auto replaced = pavo::replace_private_file(file, text);
  if (!replaced)
    return pavo::fail((replaced.error().stage == pavo::PrivateFileError::rename ? "Cannot replace " : "Cannot write ") +
                      file.string() + ": " + replaced.error().text);
  return {};
}

}  // namespace window_shell

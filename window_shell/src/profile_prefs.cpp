#include "profile_prefs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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
  if (std::ifstream in(file, std::ios::binary); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    existing = json::parse(text, nullptr, false);
    if (existing.is_discarded()) existing = json::object();
  }
  const std::string text = with_application_preferences(std::move(existing)).dump();

  const fs::path temp = folder / "Preferences.pavo-new";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return pavo::fail("Cannot write " + temp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return pavo::fail("Cannot write " + temp.string() + ": " + error);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return pavo::fail("Cannot replace " + file.string() + ": " + error);
  }
  return {};
}

}  // namespace window_shell

#pragma once
// Where the mail database, the daemon's GUI address and the shell's files beside them lie, and
// the single-instance claim per mail database and GUI port. Every call reads the environment
// and the file system anew; nothing is cached.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pavo/result.hpp"
#include "unique_fd.hpp"

namespace desktop_instance {

// A loopback socket address: IPv4 with first octet 127, or exactly ::1, and a nonzero port.
struct GuiAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  std::uint32_t scope_id = 0;         // IPv6 zone ("%N"), 0 when none
  std::uint16_t port = 0;

  // "127.0.0.1" or "::1" (compressed form, no brackets, no zone).
  std::string ip_text() const;
  // The socket-address form: "127.0.0.1:9854", "[::1]:9900".
  std::string to_string() const;
  bool operator==(const GuiAddress&) const = default;
};

// Parses a socket address ("IPv4:port" or "[IPv6]:port"); none when the text is not one.
std::optional<GuiAddress> parse_socket_address(std::string_view text);

// MAIL_MCP_GUI_HTTP_ADDR (default 127.0.0.1:9854), checked for loopback and a nonzero port.
[[nodiscard]] pavo::Result<GuiAddress> gui_address();
// The canonical mail database path (MAIL_MCP_DB_PATH, default ~/.mail-mcp/local.db).
// May create the database's folder.
[[nodiscard]] pavo::Result<std::filesystem::path> database_path();
// Canonical form of a database path: symlinks resolved, the folder created when missing.
[[nodiscard]] pavo::Result<std::filesystem::path> canonical_database_path(const std::filesystem::path& path);
// The GUI session token file the daemon writes (MAIL_MCP_GUI_SESSION_PATH or derived).
[[nodiscard]] pavo::Result<std::filesystem::path> session_path();
// The owner file beside the GUI session token file: its name followed by ".owner".
[[nodiscard]] pavo::Result<std::filesystem::path> owner_path();
// The desktop lock file beside the database: "<db name>.desktop-<port>.lock".
[[nodiscard]] pavo::Result<std::filesystem::path> path();

// The held claim: an exclusive flock on the desktop lock file, released when destroyed.
class Instance {
 public:
  // Claims the lock without waiting: an instance, none when another process holds it, or the
  // operating system's error text. Removes a stale ready marker.
  [[nodiscard]] static pavo::Result<std::optional<Instance>> claim(const std::filesystem::path& lock_path);

  Instance(Instance&& other) noexcept = default;
  Instance& operator=(Instance&& other) noexcept;
  // Unlocks (errors ignored) and closes the lock file; the ready marker stays.
  ~Instance();

  // Writes the ready marker ("ready\n") once the main window exists.
  [[nodiscard]] pavo::Result<void> ready() const;
  const std::filesystem::path& ready_path() const { return ready_path_; }

 private:
  Instance(std::filesystem::path ready_path, int fd) : ready_path_(std::move(ready_path)), lock_file_(fd) {}
  void drop() noexcept;

  std::filesystem::path ready_path_;
  mail_desktop_bridge::UniqueFd lock_file_;
};

}  // namespace desktop_instance

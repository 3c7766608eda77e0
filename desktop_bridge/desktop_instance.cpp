// Mail database, GUI address and file paths; the single-instance claim.
#include "desktop_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "desktop_bridge.hpp"
#include "env.hpp"
#include "pavo/private_files.hpp"

namespace fs = std::filesystem;

namespace desktop_instance {
namespace {

constexpr std::string_view kDefaultAddress = "127.0.0.1:9854";
constexpr std::string_view kDbMustNameFile = "MAIL_MCP_DB_PATH must name a file";

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// A path's folder part and final file name, the way a path library that ignores trailing "/"
// and "/." reads them. None when the path ends in "..", is empty, "." or the root.
struct NameSplit {
  std::string folder;  // may be empty: no folder part
  std::string name;
};

std::optional<NameSplit> split_name(const std::string& text) {
  std::string s = text;
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      if (s.empty()) s = "/";
      continue;
    }
    break;
  }
  if (s.empty() || s == "/") return std::nullopt;
  const auto slash = s.rfind('/');
  NameSplit split;
  split.name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (split.name == "." || split.name == "..") return std::nullopt;
  if (slash != std::string::npos) split.folder = slash == 0 ? "/" : s.substr(0, slash);
  return split;
}

// Digits only, at least one, within `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

fs::path with_file_name(const fs::path& path, const std::string& name) { return path.parent_path() / name; }

}  // namespace

std::optional<GuiAddress> parse_socket_address(std::string_view text) {
  GuiAddress address;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    if (const auto zone = inside.find('%'); zone != std::string_view::npos) {
      auto scope = parse_decimal(inside.substr(zone + 1), 0xFFFFFFFFu);
      if (!scope) return std::nullopt;
      address.scope_id = static_cast<std::uint32_t>(*scope);
      inside = inside.substr(0, zone);
    }
    const std::string ip(inside);
    if (inet_pton(AF_INET6, ip.c_str(), address.ip.data()) != 1) return std::nullopt;
    address.v6 = true;
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string ip(text.substr(0, colon));
    if (inet_pton(AF_INET, ip.c_str(), address.ip.data()) != 1) return std::nullopt;
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal(port_text, 0xFFFF);
  if (!port) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*port);
  return address;
}

std::string GuiAddress::ip_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buffer, sizeof buffer);
  return buffer;
}

std::string GuiAddress::to_string() const {
  if (!v6) return ip_text() + ":" + std::to_string(port);
  std::string zone = scope_id != 0 ? "%" + std::to_string(scope_id) : "";
  return "[" + ip_text() + zone + "]:" + std::to_string(port);
}

pavo::Result<GuiAddress> gui_address() {
  const std::string text = env::text("MAIL_MCP_GUI_HTTP_ADDR").value_or(std::string(kDefaultAddress));
  auto address = parse_socket_address(text);
  if (!address) return pavo::fail("MAIL_MCP_GUI_HTTP_ADDR must be a loopback IP:port");
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool loopback = address->v6 ? address->ip == kV6Loopback : address->ip[0] == 127;
  if (!loopback || address->port == 0) return pavo::fail("MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port");
  return *address;
}

pavo::Result<fs::path> canonical_database_path(const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    auto canonical = fs::canonical(path, ec);
    if (ec) return pavo::fail(ec.message());
    return canonical;
  }
  auto split = split_name(path.native());
  if (!split) return pavo::fail(std::string(kDbMustNameFile));
  const fs::path folder = split->folder.empty() ? fs::path(".") : fs::path(split->folder);
  ec = pavo::create_private_folders(folder);
  if (ec) return pavo::fail(ec.message());
  auto canonical = fs::canonical(folder, ec);
  if (ec) return pavo::fail(ec.message());
  return canonical / split->name;
}

namespace {

fs::path default_database(const fs::path& home) { return home / ".mail-mcp" / "local.db"; }

}  // namespace

pavo::Result<fs::path> database_path() {
  fs::path path;
  if (auto value = env::raw("MAIL_MCP_DB_PATH")) {
    path = fs::path(*value);
  } else {
    auto home = env::home();
    if (!home) return pavo::fail(home.error());
    path = default_database(*home);
  }
  return canonical_database_path(path);
}

pavo::Result<fs::path> session_path() {
  if (auto value = env::raw("MAIL_MCP_GUI_SESSION_PATH")) {
    struct stat info {};
    const bool is_folder = ::stat(value->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!value->starts_with('/') || !split_name(*value) || is_folder) {
      return pavo::fail("MAIL_MCP_GUI_SESSION_PATH must be an absolute file path");
    }
    return fs::path(*value);
  }
  auto home = env::home();
  if (!home) return pavo::fail(home.error());
  auto default_db = canonical_database_path(default_database(*home));
  if (!default_db) return pavo::fail(default_db.error());
  auto db = database_path();
  if (!db) return pavo::fail(db.error());
  auto address = gui_address();
  if (!address) return pavo::fail(address.error());
  if (*db == *default_db && *address == *parse_socket_address(kDefaultAddress)) {
    return *home / ".mail-mcp" / "gui-session";
  }
  auto split = split_name(db->native());
  if (!split) return pavo::fail(std::string(kDbMustNameFile));
  std::string ip = address->ip_text();
  for (char& c : ip) {
    if (c == ':') c = '_';
  }
  return with_file_name(*db, split->name + ".gui-" + ip + "-" + std::to_string(address->port) + ".session");
}

pavo::Result<fs::path> owner_path() {
  auto session = session_path();
  if (!session) return pavo::fail(session.error());
  auto split = split_name(session->native());
  if (!split) return pavo::fail("GUI session path must name a file");
  const fs::path folder = split->folder.empty() ? fs::path() : fs::path(split->folder);
  return folder / (split->name + ".owner");
}

pavo::Result<fs::path> path() {
  auto db = database_path();
  if (!db) return pavo::fail(db.error());
  auto split = split_name(db->native());
  if (!split) return pavo::fail(std::string(kDbMustNameFile));
  auto address = gui_address();
  if (!address) return pavo::fail(address.error());
  return with_file_name(*db, split->name + ".desktop-" + std::to_string(address->port) + ".lock");
}

pavo::Result<std::optional<Instance>> Instance::claim(const fs::path& lock_path) {
  if (const fs::path folder = lock_path.parent_path(); !folder.empty()) {
    if (std::error_code ec = pavo::create_private_folders(folder)) return pavo::fail(ec.message());
  }
  auto file = pavo::open_lock_file(lock_path);
  if (!file) return pavo::fail(file.error());
  const int fd = file->release();
  fs::path ready_path = lock_path;
  ready_path.replace_extension("ready");
  Instance held(std::move(ready_path), fd);  // closes the file on every early return
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<Instance>();
    return pavo::fail(os_error(errno));
  }
  if (::unlink(held.ready_path_.c_str()) != 0 && errno != ENOENT) return pavo::fail(os_error(errno));
  return std::optional<Instance>(std::move(held));
}

Instance& Instance::operator=(Instance&& other) noexcept {
  if (this != &other) {
    drop();
    ready_path_ = std::move(other.ready_path_);
    lock_file_ = std::move(other.lock_file_);
  }
  return *this;
}

Instance::~Instance() { drop(); }

void Instance::drop() noexcept {
  if (!lock_file_) return;
  (void)::flock(lock_file_.get(), LOCK_UN);
  lock_file_.reset();
}

pavo::Result<void> Instance::ready() const {
  // A link put in the marker's place is refused, not followed; anything else there (a FIFO, a
  // hard link to another file) is replaced by the new marker, never written through.
  struct stat st {};
  if (::lstat(ready_path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return pavo::fail(ready_path_.string() + " is a symbolic link; the ready marker was not written");
  return mail_desktop_bridge::write_private_file(ready_path_, "ready\n");
}

}  // namespace desktop_instance

#include "devtools_proxy/peer_uid.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace window_shell::devtools_proxy {
namespace {

constexpr std::string_view kTimeWait = "06";
constexpr std::string_view kListen = "0A";

struct Row {
  std::string_view local;
  std::string_view remote;
  std::string_view state;
  std::string_view uid;
};

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
std::optional<Row> row(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 10 || f[0].empty() || f[0].back() != ':') return std::nullopt;
  if (f[9] == "0") return std::nullopt;  // no inode: not a full socket
  return Row{f[1], f[2], f[3], f[7]};
}

std::optional<std::uint32_t> hex(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel prints each 32-bit
// word of the address as the number it is in this machine's byte order.
struct Parsed {
  bool any = false;  // the unspecified address
  std::optional<Ipv4Endpoint> v4;
  std::uint16_t port = 0;
};

std::optional<Parsed> endpoint(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  auto port = hex(text.substr(colon + 1));
  if (!port || *port > 0xFFFF || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < address.size(); i += 8) {
    auto word = hex(address.substr(i, 8));
    if (!word) return std::nullopt;
    std::uint8_t raw[4];
    std::memcpy(raw, &*word, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  Parsed parsed;
  parsed.port = static_cast<std::uint16_t>(*port);
  std::size_t offset = 0;
  if (bytes.size() == 16) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr std::uint8_t kZero[16] = {};
    if (std::memcmp(bytes.data(), kZero, 16) == 0) {
      parsed.any = true;
      return parsed;
    }
    if (std::memcmp(bytes.data(), kMapped, 12) != 0) return parsed;  // a real IPv6 address
    offset = 12;
  }
  Ipv4Endpoint v4;
  std::memcpy(v4.address.data(), bytes.data() + offset, 4);
  v4.port = parsed.port;
  parsed.any = v4.address == std::array<std::uint8_t, 4>{};
  parsed.v4 = v4;
  return parsed;
}

std::optional<uid_t> uid_of(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uid_t>(value);
}

template <class Match>
std::optional<uid_t> scan(std::string_view table, Match match) {
  while (!table.empty()) {
    std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    auto r = row(line);
    if (!r) continue;
    auto local = endpoint(r->local);
    auto remote = endpoint(r->remote);
    if (!local || !remote) continue;
    if (match(*r, *local, *remote)) return uid_of(r->uid);
  }
  return std::nullopt;
}

std::string read_table(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<uid_t> find_socket_uid(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  return scan(table, [&](const Row& r, const Parsed& l, const Parsed& rem) {
    return r.state != kTimeWait && r.state != kListen && l.v4 && rem.v4 && *l.v4 == local && *rem.v4 == remote;
  });
}

std::optional<uid_t> find_listener_uid(std::string_view table, std::uint16_t port) {
  static constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
  return scan(table, [&](const Row& r, const Parsed& l, const Parsed&) {
    return r.state == kListen && l.port == port && (l.any || (l.v4 && l.v4->address == kLoopback));
  });
}

std::optional<uid_t> peer_uid(const Ipv4Endpoint& client, const Ipv4Endpoint& server) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = find_socket_uid(read_table(path), client, server)) return uid;
  return std::nullopt;
}

std::optional<uid_t> listener_uid(std::uint16_t port) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = find_listener_uid(read_table(path), port)) return uid;
  return std::nullopt;
}

}  // namespace window_shell::devtools_proxy

#pragma once
// Who owns a TCP socket on this machine, from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6): each line names a socket's local and remote address and
// the uid that created it.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace window_shell::devtools_proxy {

// An IPv4 address (IPv4-mapped IPv6 addresses are read as IPv4) with a port.
struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// In one table's text: the uid of the live socket whose local end is `local` and whose remote
// end is `remote` (a socket in TIME_WAIT has no owner any more and is not matched).
std::optional<uid_t> find_socket_uid(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote);
// In one table's text: the uid of a socket listening on `port` on 127.0.0.1 or on every address.
std::optional<uid_t> find_listener_uid(std::string_view table, std::uint16_t port);

// The owner of the client socket `client` that is connected to our `server` end, looked up in
// both tables; none when it cannot be found (the client is gone, or the tables cannot be read).
std::optional<uid_t> peer_uid(const Ipv4Endpoint& client, const Ipv4Endpoint& server);
// The owner of whatever listens on 127.0.0.1:`port`, when the tables show one.
std::optional<uid_t> listener_uid(std::uint16_t port);

}  // namespace window_shell::devtools_proxy

#pragma once
// Who owns a TCP socket on this machine. A connected socket is looked up by its exact
// addresses through the kernel's socket-diagnostics netlink (one hash look-up, however many
// sockets the machine holds); the text tables /proc/net/tcp and /proc/net/tcp6 serve for
// listeners and when that netlink is not available.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
// In one table's text: the uid of a socket listening on `address`:`port`, else of one listening
// on `port` on every address.
std::optional<uid_t> find_listener_uid(std::string_view table, std::uint16_t port,
                                       const std::array<std::uint8_t, 4>& address = {127, 0, 0, 1});

// The owner of the client socket `client` that is connected to our `server` end; none when it
// cannot be found (the client is gone or closing, or it is not on IPv4).
std::optional<uid_t> peer_uid(const Ipv4Endpoint& client, const Ipv4Endpoint& server);
// The owner of the far end of the connected TCP socket `fd` (on IPv4 or IPv6): the client of a
// connection we accepted, the server's end of one we made.
std::optional<uid_t> peer_uid_of(int fd);

// The owner of the server's end of a connection we made from `our_ip`:`our_port` to
// `server_ip`:`server_port` (numeric IPv4 or IPv6 addresses): whoever listened there. None when
// it cannot be found (the connection is gone, or the look-up cannot be made for IPv6).
std::optional<uid_t> server_uid(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port);

// The owner of the far end of the TCP socket `fd` that we connected to a server on this machine:
// whoever accepted the connection, or listens for it. A connection made a moment ago whose far
// end the kernel still holds half-open is asked again for a few milliseconds. None when it
// cannot be found.
std::optional<uid_t> far_end_uid(int fd);

// Who held the server's end of a connection we made, as found before anything was sent on it.
struct ServerOwner {
  bool looked_up = false;
  std::string endpoint;      // "127.0.0.1:18555", "[::1]:18555"
  std::optional<uid_t> uid;  // none when the owner could not be found
  // True when the connection was looked at and is not one of this user's programs.
  bool not_ours() const;
};

// The check a client runs on a connection it made, before sending a byte: notes in `owner` whose
// program listens at the far end and admits the connection only when that is this user.
std::function<bool(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port)>
admit_only_ours(std::shared_ptr<ServerOwner> owner);

// The owner of whatever listens on `address`:`port` (127.0.0.1 unless named), when the tables
// show one.
std::optional<uid_t> listener_uid(std::uint16_t port, const std::array<std::uint8_t, 4>& address = {127, 0, 0, 1});

}  // namespace window_shell::devtools_proxy

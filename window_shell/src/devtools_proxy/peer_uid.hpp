#pragma once
// Who owns a TCP socket on this machine. A connected socket is looked up by its exact
// addresses through the kernel's socket-diagnostics netlink (one hash look-up, however many
// sockets the machine holds); the text tables /proc/net/tcp and /proc/net/tcp6 serve for
// listeners and when that netlink is not available.
#include <sys/types.h>

#include <array>
#include <chrono>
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

// One TCP socket as the kernel describes it (socket diagnostics or /proc/net/tcp*): its state
// (TCP_ESTABLISHED, ... as in <netinet/tcp.h>), the uid it reports and the inode of the socket
// file that a program holds, 0 when no program holds one.
struct SocketEntry {
  int state = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// Who holds a socket. Only a program holding the socket's file is an owner: the uid the kernel
// reports for an entry without one is no program's (uid 0 for a time-wait entry, and on older
// kernels for a connection not yet accepted; the listener's uid on newer ones).
struct SocketHolder {
  enum class Kind {
    held,     // a program holds the connected socket: `uid` is its owner
    pending,  // the kernel took the connection but no program has accepted it yet (or it is
              // still half-open): it may have an owner in a moment
    gone,     // closing, closed or time-wait: no program will ever answer on it
  };
  Kind kind = Kind::gone;
  uid_t uid = 0;
  friend bool operator==(const SocketHolder&, const SocketHolder&) = default;
};
SocketHolder holder_of(const SocketEntry& entry);

// In one table's text: the uid of the program holding the connected socket whose local end is
// `local` and whose remote end is `remote` (an entry no program holds has no owner).
std::optional<uid_t> find_socket_uid(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote);
// In one table's text: the entry of the socket with those ends, whoever holds it.
std::optional<SocketEntry> find_socket_entry(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote);
// In one table's text: the uid of a socket listening on `address`:`port`, else of one listening
// on `port` on every address.
std::optional<uid_t> find_listener_uid(std::string_view table, std::uint16_t port,
                                       const std::array<std::uint8_t, 4>& address = {127, 0, 0, 1});

// The owner of the client socket `client` that is connected to our `server` end; none when it
// cannot be found (no program holds it: the client is gone or closing; or it is not on IPv4).
std::optional<uid_t> peer_uid(const Ipv4Endpoint& client, const Ipv4Endpoint& server);
// The owner of the far end of the connected TCP socket `fd` (on IPv4 or IPv6): the client of a
// connection we accepted, the server's end of one we made.
std::optional<uid_t> peer_uid_of(int fd);

// How long a look-up of a server's end waits for the server's program to accept the connection.
inline constexpr std::chrono::milliseconds kAcceptWait{5000};

// Who is at the far end of a connection we made, as far as the kernel tells before a byte is
// sent on it.
struct FarEnd {
  enum class Kind {
    owned,    // `uid` holds the far end: the program that accepted it, or one of another user
              // whose listener holds it in its queue (that program would be the one to take it)
    queued,   // it waits in the queue of a listener of ours that has not accepted it (yet)
    ended,    // it ended, or no listener holds its queue any more: as a refused connection
    closing,  // closing or in time-wait: no program holds it, so it is nobody's
    unknown,  // not to be found in the kernel's tables
  };
  Kind kind = Kind::unknown;
  uid_t uid = 0;  // with `owned`
  std::optional<uid_t> owner() const { return kind == Kind::owned ? std::optional(uid) : std::nullopt; }
  friend bool operator==(const FarEnd&, const FarEnd&) = default;
};

// The far end of a connection we made, from the kernel's entry for it and, while no program has
// accepted it, the entry of the listening socket that a connection to its address reaches (none
// when no socket listens there): the accepted socket is judged by its holder, one not accepted
// yet by the listener's. A listener of `ours` makes it `queued`: worth waiting for.
FarEnd judge_far_end(const std::optional<SocketEntry>& far_end, const std::optional<SocketEntry>& listener, uid_t ours);

// In one table's text: the entry of the socket listening on `address`:`port`, else of one
// listening on `port` on every address.
std::optional<SocketEntry> find_listener_entry(std::string_view table, std::uint16_t port,
                                               const std::array<std::uint8_t, 4>& address = {127, 0, 0, 1});

// The owner of the server's end of a connection we made from `our_ip`:`our_port` to
// `server_ip`:`server_port` (numeric IPv4 or IPv6 addresses): the program that accepted it,
// waited for up to `accept_wait` while it waits in the queue of a listener of this user. None
// when it cannot be found (the connection is gone or closing, nobody accepted it in time, or
// the look-up cannot be made).
std::optional<uid_t> server_uid(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port,
                                std::chrono::milliseconds accept_wait = kAcceptWait);

// The far end of the TCP socket `fd` that we connected to a server on this machine. While it
// waits in the queue of a listener of this user it is asked again, for up to `accept_wait` or
// until the connection ends; a listener of another user is named at once, before its program
// has taken the connection.
FarEnd far_end_of(int fd, std::chrono::milliseconds accept_wait = kAcceptWait);

// The far end of a connection that the TCP socket `fd` is still making to `server_ip`:`server_port`
// (a numeric address): its first packet is not answered yet, as when the listener's queue is
// full. Judged without waiting by the listener that would take it: another user's is its owner,
// one of ours makes it `queued`, and with none it has `ended`.
FarEnd far_end_of_attempt(int fd, const std::string& server_ip, int server_port);

// Who held the server's end of a connection we made, as found before anything was sent on it.
struct ServerOwner {
  bool looked_up = false;
  std::string endpoint;  // "127.0.0.1:18555", "[::1]:18555"
  FarEnd far_end;        // as found when the wait ended
  // The owner; none when it could not be found.
  std::optional<uid_t> uid() const { return far_end.owner(); }
  // A listener of ours held the connection in its queue and did not accept it in time: our
  // server is busy or stopped, not answering (it was sent nothing).
  bool unaccepted() const { return looked_up && far_end.kind == FarEnd::Kind::queued; }
  // The connection ended, or no listener held it any more, before any program accepted it: as
  // if nothing had listened there (it was sent nothing).
  bool ended() const { return looked_up && far_end.kind == FarEnd::Kind::ended; }
  // True when the connection was looked at and is not known to be one of this user's programs
  // (neither ours nor merely unaccepted or ended).
  bool not_ours() const;
};

// The check a client runs on a connection it made, before sending a byte: notes in `owner` whose
// program accepted it at the far end (waiting up to `accept_wait` for one of ours to) and admits
// the connection only when that is this user.
std::function<bool(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port)>
admit_only_ours(std::shared_ptr<ServerOwner> owner, std::chrono::milliseconds accept_wait = kAcceptWait);

// The check a client runs on a connection it is still making, its first packet unanswered (the
// listener's queue is full): refuses it at once when another user's program listens there, noting
// that owner in `owner`; any other attempt goes on, `owner` untouched.
std::function<bool(int fd, const std::string& server_ip, int server_port)>
admit_attempt_only_ours(std::shared_ptr<ServerOwner> owner);

// The owner of whatever listens on `address`:`port` (127.0.0.1 unless named), when the tables
// show one.
std::optional<uid_t> listener_uid(std::uint16_t port, const std::array<std::uint8_t, 4>& address = {127, 0, 0, 1});

}  // namespace window_shell::devtools_proxy

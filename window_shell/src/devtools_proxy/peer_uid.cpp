#include "devtools_proxy/peer_uid.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pavo/unique_fd.hpp"
#include "watched_connect.hpp"

namespace window_shell::devtools_proxy {
namespace {

constexpr std::string_view kListen = "0A";
// A connection the kernel keeps as a request until its handshake ends (not in <netinet/tcp.h>).
constexpr int kNewSynRecv = 12;

struct Row {
  std::string_view local;
  std::string_view remote;
  std::string_view state;
  std::string_view uid;
  std::string_view inode;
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
  return Row{f[1], f[2], f[3], f[7], f[9]};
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

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<uid_t> uid_of(std::string_view text) {
  auto value = decimal(text);
  if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uid_t>(*value);
}

// A row as the kernel describes its socket; none when the row cannot be read.
std::optional<SocketEntry> entry_of(const Row& r) {
  auto state = hex(r.state);
  auto uid = uid_of(r.uid);
  auto inode = decimal(r.inode);
  if (!state || !uid || !inode) return std::nullopt;
  return SocketEntry{static_cast<int>(*state), *uid, *inode};
}

// The first row that `match` accepts, as the kernel describes its socket.
template <class Match>
std::optional<SocketEntry> scan_entry(std::string_view table, Match match) {
  while (!table.empty()) {
    std::size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    auto r = row(line);
    if (!r) continue;
    auto local = endpoint(r->local);
    auto remote = endpoint(r->remote);
    if (!local || !remote) continue;
    if (match(*r, *local, *remote)) return entry_of(*r);
  }
  return std::nullopt;
}

std::string read_table(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the kernel says of one socket.
struct Lookup {
  enum class Kind {
    found,        // `entry` describes it
    not_found,    // no such socket
    unavailable,  // the socket diagnostics cannot be asked here
  };
  Kind kind = Kind::not_found;
  SocketEntry entry;
};

// The thread's socket-diagnostics channel, opened on first use and kept, so that a flood of
// look-ups does not cost a netlink socket each; -1 when it cannot be opened.
int diag_channel(bool drop = false) {
  thread_local pavo::UniqueFd channel;
  if (drop) {
    channel.reset();
    return -1;
  }
  if (!channel) {
    channel.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!channel) return -1;
    timeval limit{1, 0};
    ::setsockopt(channel.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  return channel.get();
}

// The address as the kernel's diagnostics name it for `family`: IPv4 as it is, or IPv4-mapped
// IPv6 (::ffff:a.b.c.d), which is how a dual-stack IPv6 socket reaching 127.0.0.1 is kept.
std::array<std::uint8_t, 16> diag_address(int family, const Ipv4Endpoint& endpoint) {
  std::array<std::uint8_t, 16> out{};
  if (family == AF_INET) {
    std::memcpy(out.data(), endpoint.address.data(), 4);
  } else {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, endpoint.address.data(), 4);
  }
  return out;
}

// Asks the kernel for the TCP socket of `family` that a packet from `dst`:`dport` to
// `src`:`sport` would reach (addresses as the diagnostics name them: 4 bytes for AF_INET, 16 for
// AF_INET6): the connected socket with exactly those ends, else the listener of `src`:`sport`.
// `found` is the socket the kernel names.
Lookup::Kind diag_lookup(int family, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                 const std::array<std::uint8_t, 16>& dst, std::uint16_t dport, inet_diag_msg& found) {
  const int channel = diag_channel();
  if (channel < 0) return Lookup::Kind::unavailable;
  // Each request has a number of its own: an answer that came too late for an earlier one is
  // passed over.
  thread_local std::uint32_t sequence = 0;
  const std::uint32_t number = ++sequence;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = number;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(sport);
  message.request.id.idiag_dport = htons(dport);
  std::memcpy(&message.request.id.idiag_src[0], src.data(), src.size());
  std::memcpy(&message.request.id.idiag_dst[0], dst.data(), dst.size());
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(channel, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    diag_channel(true);
    return Lookup::Kind::unavailable;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n;
  do {
    do n = ::recv(channel, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);
  } while (n > 0 && NLMSG_OK(reinterpret_cast<nlmsghdr*>(buffer), static_cast<int>(n)) &&
           reinterpret_cast<nlmsghdr*>(buffer)->nlmsg_seq != number);
  if (n <= 0) {
    diag_channel(true);
    return Lookup::Kind::unavailable;
  }
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Lookup::Kind::unavailable;
      int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      // No such socket; anything else (an old kernel, a sandbox) says the look-up cannot be made.
      return error == ENOENT ? Lookup::Kind::not_found : Lookup::Kind::unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    std::memcpy(&found, NLMSG_DATA(h), sizeof found);
    return Lookup::Kind::found;
  }
  return Lookup::Kind::not_found;
}

// The socket of `family` whose local end is `src`:`sport` and whose remote end is `dst`:`dport`:
// who holds it, as the socket diagnostics say (a listener has no such ends: not found).
Lookup diag_find(int family, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                 const std::array<std::uint8_t, 16>& dst, std::uint16_t dport) {
  inet_diag_msg found{};
  if (auto kind = diag_lookup(family, src, sport, dst, dport, found); kind != Lookup::Kind::found) return {kind, {}};
  const bool same = found.id.idiag_sport == htons(sport) && found.id.idiag_dport == htons(dport) &&
                    std::memcmp(&found.id.idiag_src[0], src.data(), family == AF_INET ? 4 : 16) == 0 &&
                    std::memcmp(&found.id.idiag_dst[0], dst.data(), family == AF_INET ? 4 : 16) == 0;
  if (!same || found.idiag_state == TCP_LISTEN) return {Lookup::Kind::not_found, {}};
  return {Lookup::Kind::found, {found.idiag_state, found.idiag_uid, found.idiag_inode}};
}

// The socket of `family` listening where a connection from `client` to `server`:`port` goes (on
// that address, else on every address, with IPv4 reaching dual-stack IPv6 listeners too), as
// the socket diagnostics say: asked for a client port that no connection has (0), the kernel
// names the listener instead of a connected socket.
Lookup diag_listener(int family, const std::array<std::uint8_t, 16>& server, std::uint16_t port,
                     const std::array<std::uint8_t, 16>& client) {
  inet_diag_msg found{};
  if (auto kind = diag_lookup(family, server, port, client, 0, found); kind != Lookup::Kind::found) return {kind, {}};
  if (found.idiag_state != TCP_LISTEN || found.id.idiag_sport != htons(port)) return {Lookup::Kind::not_found, {}};
  return {Lookup::Kind::found, {found.idiag_state, found.idiag_uid, found.idiag_inode}};
}

// The same for IPv4 endpoints, asked as `family` (AF_INET, or AF_INET6 for IPv4-mapped ones).
Lookup diag_find(int family, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  return diag_find(family, diag_address(family, local), local.port, diag_address(family, remote), remote.port);
}

// The connected socket whose local end is `local` and whose remote end is `remote`, on IPv4 or
// reached through an IPv4-mapped IPv6 address; read from the kernel's tables when the socket
// diagnostics cannot be asked.
Lookup find_ipv4(const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  Lookup v4 = diag_find(AF_INET, local, remote);
  if (v4.kind == Lookup::Kind::found) return v4;
  if (v4.kind == Lookup::Kind::not_found) {
    Lookup mapped = diag_find(AF_INET6, local, remote);
    if (mapped.kind != Lookup::Kind::unavailable) return mapped;
  }
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto entry = find_socket_entry(read_table(path), local, remote)) return {Lookup::Kind::found, *entry};
  return {Lookup::Kind::not_found, {}};
}

// The listener that a connection from `client` to `server` reaches, on IPv4 (or IPv4-mapped).
Lookup listener_ipv4(const Ipv4Endpoint& server, const Ipv4Endpoint& client) {
  Lookup found = diag_listener(AF_INET, diag_address(AF_INET, server), server.port, diag_address(AF_INET, client));
  if (found.kind != Lookup::Kind::unavailable) return found;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto entry = find_listener_entry(read_table(path), server.port, server.address))
      return {Lookup::Kind::found, *entry};
  return {Lookup::Kind::not_found, {}};
}

// The same for exact IPv6 ends (not IPv4-mapped), by the socket diagnostics only.
Lookup find_ipv6(const std::array<std::uint8_t, 16>& local, std::uint16_t local_port,
                 const std::array<std::uint8_t, 16>& remote, std::uint16_t remote_port) {
  return diag_find(AF_INET6, local, local_port, remote, remote_port);
}

// The uid of a socket that a program holds.
std::optional<uid_t> held_uid(const Lookup& lookup) {
  if (lookup.kind != Lookup::Kind::found) return std::nullopt;
  const SocketHolder holder = holder_of(lookup.entry);
  if (holder.kind == SocketHolder::Kind::held) return holder.uid;
  return std::nullopt;
}

// One look at the far end of a connection we made: `far` finds its socket, `listener` the
// listening socket whose queue holds it while no program has accepted it.
template <class Far, class Listener>
FarEnd look_at_far_end(Far far, Listener listener) {
  const Lookup found = far();
  if (found.kind != Lookup::Kind::found) return {};
  if (holder_of(found.entry).kind != SocketHolder::Kind::pending) return judge_far_end(found.entry, std::nullopt, ::geteuid());
  const Lookup listening = listener();
  if (listening.kind == Lookup::Kind::unavailable) return {};
  return judge_far_end(found.entry, listening.kind == Lookup::Kind::found ? std::optional(listening.entry) : std::nullopt,
                       ::geteuid());
}

// What `look` says of the far end, asked again while it waits in a listener of ours (or was not
// found yet: the kernel completes a loopback connection a moment after connect() returns), for
// up to `wait`; `pause` waits one step and says false once the connection has ended. Steps grow
// to 2 ms, and after the first second, when the server is plainly busy, to 20 ms.
template <class Look, class Pause>
FarEnd once_accepted(Look look, Pause pause, std::chrono::milliseconds wait) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + wait;
  auto step = std::chrono::microseconds(250);
  bool seen_queued = false;
  for (int not_found = 0;;) {
    const FarEnd far_end = look();
    if (far_end.kind != FarEnd::Kind::queued && far_end.kind != FarEnd::Kind::unknown) return far_end;
    if (far_end.kind == FarEnd::Kind::queued) {
      seen_queued = true;
      not_found = 0;
    } else if (++not_found > 20 || (seen_queued && not_found > 1)) {
      // Once it waited in a queue of ours, the kernel forgets the connection only when it resets
      // it (its listener closed): it ended. Seen missing twice, so that a look made just as the
      // kernel turns a half-open request into a connection does not count.
      return seen_queued ? FarEnd{FarEnd::Kind::ended} : far_end;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return far_end;
    if (!pause(std::min<std::chrono::steady_clock::duration>(step, deadline - now))) {
      // The connection ended while we waited: whatever the far end was, it is not there now.
      const FarEnd last = look();
      return last.kind == FarEnd::Kind::owned || last.kind == FarEnd::Kind::closing ? last : FarEnd{FarEnd::Kind::ended};
    }
    const auto longest = now - start < std::chrono::seconds(1) ? std::chrono::milliseconds(2) : std::chrono::milliseconds(20);
    step = std::min<std::chrono::microseconds>(step * 2, longest);
  }
}

}  // namespace

FarEnd judge_far_end(const std::optional<SocketEntry>& far_end, const std::optional<SocketEntry>& listener, uid_t ours) {
  if (!far_end) return {};
  const SocketHolder holder = holder_of(*far_end);
  switch (holder.kind) {
    case SocketHolder::Kind::held: return {FarEnd::Kind::owned, holder.uid};
    case SocketHolder::Kind::gone: return {FarEnd::Kind::closing};
    case SocketHolder::Kind::pending: break;
  }
  // Not accepted yet: the uid the kernel reports for it is no program's (0 on older kernels, the
  // listener's on newer ones), but only one listening socket (or one group of them, which must
  // share a uid) holds a port, and its program is the one that would take it.
  if (!listener || listener->state != TCP_LISTEN || listener->inode == 0) return {FarEnd::Kind::ended};
  if (listener->uid == ours) return {FarEnd::Kind::queued};
  return {FarEnd::Kind::owned, listener->uid};
}

SocketHolder holder_of(const SocketEntry& entry) {
  switch (entry.state) {
    case TCP_ESTABLISHED:
      if (entry.inode != 0) return {SocketHolder::Kind::held, entry.uid};
      return {SocketHolder::Kind::pending, 0};
    case TCP_SYN_RECV:
    case kNewSynRecv:
      return {SocketHolder::Kind::pending, 0};
    default:
      return {SocketHolder::Kind::gone, 0};
  }
}

std::optional<SocketEntry> find_socket_entry(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  return scan_entry(table, [&](const Row& r, const Parsed& l, const Parsed& rem) {
    return r.state != kListen && l.v4 && rem.v4 && *l.v4 == local && *rem.v4 == remote;
  });
}

std::optional<uid_t> find_socket_uid(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  auto entry = find_socket_entry(table, local, remote);
  if (!entry) return std::nullopt;
  SocketHolder holder = holder_of(*entry);
  if (holder.kind != SocketHolder::Kind::held) return std::nullopt;
  return holder.uid;
}

std::optional<SocketEntry> find_listener_entry(std::string_view table, std::uint16_t port,
                                               const std::array<std::uint8_t, 4>& address) {
  // A listener on the address itself is the one a connection reaches, before one on every address.
  auto listening = [&](bool on_every_address) {
    return scan_entry(table, [&](const Row& r, const Parsed& l, const Parsed&) {
      return r.state == kListen && l.port == port && (on_every_address ? l.any : l.v4 && l.v4->address == address);
    });
  };
  if (auto entry = listening(false)) return entry;
  return listening(true);
}

std::optional<uid_t> find_listener_uid(std::string_view table, std::uint16_t port, const std::array<std::uint8_t, 4>& address) {
  // A listener is always held by a program.
  auto entry = find_listener_entry(table, port, address);
  if (!entry || entry->inode == 0) return std::nullopt;
  return entry->uid;
}

std::optional<uid_t> peer_uid(const Ipv4Endpoint& client, const Ipv4Endpoint& server) {
  return held_uid(find_ipv4(client, server));
}

namespace {

// The ends of the connected socket `fd`: far and near.
struct Ends {
  sockaddr_storage far{}, near{};
};

std::optional<Ends> ends_of(int fd) {
  Ends ends;
  socklen_t far_size = sizeof ends.far, near_size = sizeof ends.near;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.far), &far_size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.near), &near_size) != 0)
    return std::nullopt;
  return ends;
}

std::optional<Ipv4Endpoint> as_ipv4(const sockaddr_storage& address) {
  Ipv4Endpoint out;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(out.address.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return out;
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::nullopt;
    std::memcpy(out.address.data(), in6.sin6_addr.s6_addr + 12, 4);
    out.port = ntohs(in6.sin6_port);
    return out;
  }
  return std::nullopt;
}

// A connection's ends as the kernel's look-ups take them: IPv4 (also when reached through
// IPv4-mapped IPv6 addresses) or IPv6.
struct Pair {
  std::optional<Ipv4Endpoint> far4, near4;
  std::array<std::uint8_t, 16> far6{}, near6{};
  std::uint16_t far_port = 0, near_port = 0;
  bool v6 = false;
};

std::optional<Pair> pair_of(const Ends& ends) {
  Pair pair;
  pair.far4 = as_ipv4(ends.far);
  pair.near4 = as_ipv4(ends.near);
  if (pair.far4 && pair.near4) return pair;
  if (ends.far.ss_family != AF_INET6 || ends.near.ss_family != AF_INET6) return std::nullopt;
  const auto& far6 = reinterpret_cast<const sockaddr_in6&>(ends.far);
  const auto& near6 = reinterpret_cast<const sockaddr_in6&>(ends.near);
  std::memcpy(pair.far6.data(), far6.sin6_addr.s6_addr, 16);
  std::memcpy(pair.near6.data(), near6.sin6_addr.s6_addr, 16);
  pair.far_port = ntohs(far6.sin6_port);
  pair.near_port = ntohs(near6.sin6_port);
  pair.v6 = true;
  return pair;
}

// The far end's socket of a connection: its local end is our far one.
Lookup find_far_end(const Pair& pair) {
  if (!pair.v6) return find_ipv4(*pair.far4, *pair.near4);
  return find_ipv6(pair.far6, pair.far_port, pair.near6, pair.near_port);
}

// The listener that the connection reached at its far end.
Lookup find_far_listener(const Pair& pair) {
  if (!pair.v6) return listener_ipv4(*pair.far4, *pair.near4);
  return diag_listener(AF_INET6, pair.far6, pair.far_port, pair.near6);
}

// A pause of at most `step` that watches the connection `fd`: false once it has ended (the far
// end closed or reset it, or we shut it down), after which nobody will accept it any more.
bool pause_watching(int fd, std::chrono::steady_clock::duration step) {
  pollfd p{fd, POLLRDHUP, 0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
  const timespec limit{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return ::ppoll(&p, 1, &limit, nullptr) != 1;
}

}  // namespace

std::optional<uid_t> peer_uid_of(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  auto pair = pair_of(*ends);
  if (!pair) return std::nullopt;
  return held_uid(find_far_end(*pair));
}

FarEnd far_end_of(int fd, std::chrono::milliseconds accept_wait) {
  auto ends = ends_of(fd);
  if (!ends) return {FarEnd::Kind::ended};  // not connected (any more)
  auto pair = pair_of(*ends);
  if (!pair) return {};
  auto look = [&pair] { return look_at_far_end([&] { return find_far_end(*pair); }, [&] { return find_far_listener(*pair); }); };
  return once_accepted(look, [fd](auto step) { return pause_watching(fd, step); }, accept_wait);
}

namespace {

// The ends of a connection from `our_ip`:`our_port` to `server_ip`:`server_port` (numeric IPv4 or
// IPv6 addresses), as the kernel's look-ups take them.
std::optional<Pair> pair_from(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port) {
  if (server_port <= 0 || server_port > 0xFFFF || our_port <= 0 || our_port > 0xFFFF) return std::nullopt;
  Pair pair;
  pair.far_port = static_cast<std::uint16_t>(server_port);
  pair.near_port = static_cast<std::uint16_t>(our_port);
  in_addr server4{}, our4{};
  if (::inet_pton(AF_INET, server_ip.c_str(), &server4) == 1 && ::inet_pton(AF_INET, our_ip.c_str(), &our4) == 1) {
    pair.far4 = Ipv4Endpoint{{}, pair.far_port};
    pair.near4 = Ipv4Endpoint{{}, pair.near_port};
    std::memcpy(pair.far4->address.data(), &server4, 4);
    std::memcpy(pair.near4->address.data(), &our4, 4);
  } else if (::inet_pton(AF_INET6, server_ip.c_str(), pair.far6.data()) == 1 &&
             ::inet_pton(AF_INET6, our_ip.c_str(), pair.near6.data()) == 1) {
    pair.v6 = true;
  } else {
    return std::nullopt;
  }
  return pair;
}

// The server's end of a connection we made, waited for as `server_uid` does.
FarEnd server_lookup(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port,
                     std::chrono::milliseconds accept_wait) {
  const auto pair = pair_from(server_ip, server_port, our_ip, our_port);
  if (!pair) return {};
  auto look = [&pair] { return look_at_far_end([&] { return find_far_end(*pair); }, [&] { return find_far_listener(*pair); }); };
  // No descriptor to watch here: each pause is a plain sleep.
  auto pause = [](std::chrono::steady_clock::duration step) {
    std::this_thread::sleep_for(step);
    return true;
  };
  return once_accepted(look, pause, accept_wait);
}

}  // namespace

FarEnd far_end_of_attempt(int fd, const std::string& server_ip, int server_port) {
  sockaddr_storage near{};
  socklen_t size = sizeof near;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &size) != 0) return {};
  const auto near_end = numeric_endpoint(reinterpret_cast<const sockaddr*>(&near));
  if (!near_end) return {};
  const auto pair = pair_from(server_ip, server_port, near_end->ip, near_end->port);
  if (!pair) return {};
  const Lookup listening = find_far_listener(*pair);
  if (listening.kind == Lookup::Kind::unavailable) return {};
  // No program and no queue holds it yet: it is judged as a half-open connection is, by the
  // listener that would take it.
  return judge_far_end(SocketEntry{TCP_SYN_RECV, 0, 0},
                       listening.kind == Lookup::Kind::found ? std::optional(listening.entry) : std::nullopt, ::geteuid());
}

std::optional<uid_t> server_uid(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port,
                                std::chrono::milliseconds accept_wait) {
  return server_lookup(server_ip, server_port, our_ip, our_port, accept_wait).owner();
}

namespace {

// "127.0.0.1:18555", "[::1]:18555"
std::string endpoint_text(const std::string& ip, int port) {
  return (ip.find(':') == std::string::npos ? ip : "[" + ip + "]") + ":" + std::to_string(port);
}

}  // namespace

bool ServerOwner::not_ours() const { return looked_up && !unaccepted() && !ended() && uid() != ::geteuid(); }

std::function<bool(const std::string&, int, const std::string&, int)> admit_only_ours(std::shared_ptr<ServerOwner> owner,
                                                                                      std::chrono::milliseconds accept_wait) {
  return [owner = std::move(owner), accept_wait](const std::string& server_ip, int server_port, const std::string& our_ip,
                                                 int our_port) {
    owner->looked_up = true;
    owner->endpoint = endpoint_text(server_ip, server_port);
    owner->far_end = server_lookup(server_ip, server_port, our_ip, our_port, accept_wait);
    return owner->uid() == ::geteuid();
  };
}

std::function<bool(int, const std::string&, int)> admit_attempt_only_ours(std::shared_ptr<ServerOwner> owner) {
  return [owner = std::move(owner)](int fd, const std::string& server_ip, int server_port) {
    const FarEnd far_end = far_end_of_attempt(fd, server_ip, server_port);
    if (far_end.kind != FarEnd::Kind::owned || far_end.uid == ::geteuid()) return true;
    owner->looked_up = true;
    owner->endpoint = endpoint_text(server_ip, server_port);
    owner->far_end = far_end;
    return false;
  };
}

std::optional<uid_t> listener_uid(std::uint16_t port, const std::array<std::uint8_t, 4>& address) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = find_listener_uid(read_table(path), port, address)) return uid;
  return std::nullopt;
}

}  // namespace window_shell::devtools_proxy

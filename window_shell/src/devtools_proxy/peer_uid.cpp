#include "devtools_proxy/peer_uid.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "pavo/unique_fd.hpp"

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

// What the socket-diagnostics netlink says of one exact connection.
enum class Diag {
  found,
  gone,  // the connection is there but closing, with no owner any more
  not_found,
  unavailable,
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
Diag diag_lookup(int family, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
                 const std::array<std::uint8_t, 16>& dst, std::uint16_t dport, inet_diag_msg& found) {
  const int channel = diag_channel();
  if (channel < 0) return Diag::unavailable;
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
    return Diag::unavailable;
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
    return Diag::unavailable;
  }
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diag::unavailable;
      int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      // No such socket; anything else (an old kernel, a sandbox) says the look-up cannot be made.
      return error == ENOENT ? Diag::not_found : Diag::unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    std::memcpy(&found, NLMSG_DATA(h), sizeof found);
    return Diag::found;
  }
  return Diag::not_found;
}

// The owner of the TCP socket of `family` whose local end is `src`:`sport` and whose remote end
// is `dst`:`dport`. A socket that is closing (TIME_WAIT) or only half-open has no owner any more
// (gone); a listener counts as not found (no connection has those ends).
Diag diag_uid(int family, const std::array<std::uint8_t, 16>& src, std::uint16_t sport,
              const std::array<std::uint8_t, 16>& dst, std::uint16_t dport, uid_t& uid) {
  inet_diag_msg found{};
  if (Diag answer = diag_lookup(family, src, sport, dst, dport, found); answer != Diag::found) return answer;
  const bool same = found.id.idiag_sport == htons(sport) && found.id.idiag_dport == htons(dport) &&
                    std::memcmp(&found.id.idiag_src[0], src.data(), family == AF_INET ? 4 : 16) == 0 &&
                    std::memcmp(&found.id.idiag_dst[0], dst.data(), family == AF_INET ? 4 : 16) == 0;
  if (!same) return Diag::not_found;
  if (found.idiag_state == TCP_TIME_WAIT || found.idiag_state == TCP_LISTEN || found.idiag_state == TCP_SYN_RECV ||
      found.idiag_state > TCP_CLOSING)
    return Diag::gone;
  uid = found.idiag_uid;
  return Diag::found;
}

// The same for IPv4 endpoints, asked as `family` (AF_INET, or AF_INET6 for IPv4-mapped ones).
Diag diag_uid(int family, const Ipv4Endpoint& local, const Ipv4Endpoint& remote, uid_t& uid) {
  return diag_uid(family, diag_address(family, local), local.port, diag_address(family, remote), remote.port, uid);
}

}  // namespace

std::optional<uid_t> find_socket_uid(std::string_view table, const Ipv4Endpoint& local, const Ipv4Endpoint& remote) {
  return scan(table, [&](const Row& r, const Parsed& l, const Parsed& rem) {
    return r.state != kTimeWait && r.state != kListen && l.v4 && rem.v4 && *l.v4 == local && *rem.v4 == remote;
  });
}

std::optional<uid_t> find_listener_uid(std::string_view table, std::uint16_t port, const std::array<std::uint8_t, 4>& address) {
  // A listener on the address itself is the one a connection reaches, before one on every address.
  auto listening = [&](bool on_every_address) {
    return scan(table, [&](const Row& r, const Parsed& l, const Parsed&) {
      return r.state == kListen && l.port == port && (on_every_address ? l.any : l.v4 && l.v4->address == address);
    });
  };
  if (auto uid = listening(false)) return uid;
  return listening(true);
}

std::optional<uid_t> peer_uid(const Ipv4Endpoint& client, const Ipv4Endpoint& server) {
  uid_t uid = 0;
  // A client's socket is IPv4, or IPv6 reaching us through an IPv4-mapped address.
  switch (diag_uid(AF_INET, client, server, uid)) {
    case Diag::found: return uid;
    case Diag::gone: return std::nullopt;
    case Diag::not_found:
      return diag_uid(AF_INET6, client, server, uid) == Diag::found ? std::optional<uid_t>(uid) : std::nullopt;
    case Diag::unavailable: break;
  }
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = find_socket_uid(read_table(path), client, server)) return uid;
  return std::nullopt;
}

std::optional<uid_t> peer_uid_of(int fd) {
  sockaddr_storage far{}, near{};
  socklen_t far_size = sizeof far, near_size = sizeof near;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &near_size) != 0)
    return std::nullopt;
  auto v4 = [](const sockaddr_storage& address) -> std::optional<Ipv4Endpoint> {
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
  };
  auto client = v4(far);
  auto server = v4(near);
  if (client && server) return peer_uid(*client, *server);
  if (far.ss_family != AF_INET6 || near.ss_family != AF_INET6) return std::nullopt;
  const auto& far6 = reinterpret_cast<const sockaddr_in6&>(far);
  const auto& near6 = reinterpret_cast<const sockaddr_in6&>(near);
  std::array<std::uint8_t, 16> far_address{}, near_address{};
  std::memcpy(far_address.data(), far6.sin6_addr.s6_addr, 16);
  std::memcpy(near_address.data(), near6.sin6_addr.s6_addr, 16);
  uid_t uid = 0;
  if (diag_uid(AF_INET6, far_address, ntohs(far6.sin6_port), near_address, ntohs(near6.sin6_port), uid) == Diag::found)
    return uid;
  return std::nullopt;
}

std::optional<uid_t> server_uid(const std::string& server_ip, int server_port, const std::string& our_ip, int our_port) {
  if (server_port <= 0 || server_port > 0xFFFF || our_port <= 0 || our_port > 0xFFFF) return std::nullopt;
  const auto sport = static_cast<std::uint16_t>(server_port), oport = static_cast<std::uint16_t>(our_port);
  in_addr server4{}, our4{};
  if (::inet_pton(AF_INET, server_ip.c_str(), &server4) == 1 && ::inet_pton(AF_INET, our_ip.c_str(), &our4) == 1) {
    Ipv4Endpoint server{{}, sport}, ours{{}, oport};
    std::memcpy(server.address.data(), &server4, 4);
    std::memcpy(ours.address.data(), &our4, 4);
    // The server's end of the connection: its local end is the server, its remote end is us.
    return peer_uid(server, ours);
  }
  std::array<std::uint8_t, 16> server6{}, our6{};
  if (::inet_pton(AF_INET6, server_ip.c_str(), server6.data()) != 1 || ::inet_pton(AF_INET6, our_ip.c_str(), our6.data()) != 1)
    return std::nullopt;
  uid_t uid = 0;
  if (diag_uid(AF_INET6, server6, sport, our6, oport, uid) == Diag::found) return uid;
  return std::nullopt;
}

std::optional<uid_t> far_end_uid(int fd) {
  // On the loopback the server's end is complete by the time connect() returns, nearly always;
  // when the kernel has not got there yet, it is a matter of microseconds.
  for (int attempt = 0;; ++attempt) {
    if (auto uid = peer_uid_of(fd)) return uid;
    if (attempt == 20) return std::nullopt;
    ::usleep(500);
  }
}

bool ServerOwner::not_ours() const { return looked_up && uid != ::geteuid(); }

std::function<bool(const std::string&, int, const std::string&, int)> admit_only_ours(std::shared_ptr<ServerOwner> owner) {
  return [owner = std::move(owner)](const std::string& server_ip, int server_port, const std::string& our_ip, int our_port) {
    owner->looked_up = true;
    owner->endpoint =
        (server_ip.find(':') == std::string::npos ? server_ip : "[" + server_ip + "]") + ":" + std::to_string(server_port);
    owner->uid = server_uid(server_ip, server_port, our_ip, our_port);
    return owner->uid == ::geteuid();
  };
}

std::optional<uid_t> listener_uid(std::uint16_t port, const std::array<std::uint8_t, 4>& address) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (auto uid = find_listener_uid(read_table(path), port, address)) return uid;
  return std::nullopt;
}

}  // namespace window_shell::devtools_proxy

#include "watched_connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace window_shell {

pavo::UniqueFd connect_watched(const sockaddr* address, socklen_t size, std::chrono::milliseconds limit,
                               const std::function<bool(int fd)>& still_connecting) {
  pavo::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), address, size) == 0) return fd;
  if (errno != EINPROGRESS) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (bool asked = !still_connecting;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait = asked ? left : std::min(left, kSlowConnect);
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
    if (ready > 0) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {};
    if (asked) {
      errno = ETIMEDOUT;
      return {};
    }
    asked = true;
    if (!still_connecting(fd.get())) {
      errno = ECONNABORTED;
      return {};
    }
  }
  int error = 0;
  socklen_t error_size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) return {};
  if (error != 0) {
    errno = error;
    return {};
  }
  return fd;
}

std::optional<NumericEndpoint> numeric_endpoint(const sockaddr* address) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return NumericEndpoint{ip, ntohs(in->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return NumericEndpoint{ip, ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

}  // namespace window_shell

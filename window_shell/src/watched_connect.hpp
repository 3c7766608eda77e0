#pragma once
// Making a TCP connection while watching an attempt that is slow to be made.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "pavo/unique_fd.hpp"

namespace window_shell {

// How long a connection may take to be made before its attempt is shown to a check: on the
// loopback it is made at once, unless the listener drops its first packet (its queue is full).
inline constexpr std::chrono::milliseconds kSlowConnect{50};

// A non-blocking, close-on-exec TCP socket connected to `address` (`size` bytes), waiting at most
// `limit`; none on failure, with errno telling it (ETIMEDOUT once the limit passed). A connection
// not made within kSlowConnect is shown to `still_connecting` once, while it is still being made:
// when that says no, the attempt ends (ECONNABORTED) and nothing was sent.
pavo::UniqueFd connect_watched(const sockaddr* address, socklen_t size, std::chrono::milliseconds limit,
                               const std::function<bool(int fd)>& still_connecting);

// The numeric IP address and port of an IPv4 or IPv6 socket address; none for another family.
struct NumericEndpoint {
  std::string ip;
  int port = 0;
};
std::optional<NumericEndpoint> numeric_endpoint(const sockaddr* address);

}  // namespace window_shell

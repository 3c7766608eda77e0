#pragma once
// Requests of the page to an origin that the application guards (a local service holding the
// user's data): the shell carries them itself, over connections whose far end the guard has
// admitted, and hands the answers back to the page.
#include <cstdint>
#include <functional>
#include <string>

namespace window_shell {

// What becomes of a connection to a guarded origin, and so of the requests it would carry.
struct GuardVerdict {
  enum class Kind {
    go_on,        // the connection carries the page's requests
    unreachable,  // the requests fail as a refused connection does
    refused,      // nothing is sent; the page gets an error answer with `words`
  };
  Kind kind = Kind::go_on;
  std::string words;
};

struct RequestGuard {
  // The origin as the browser writes it: "http://127.0.0.1:9854", "http://[::1]:9900".
  std::string origin;
  // Where the shell connects for it: a numeric IPv4 or IPv6 address and a port.
  std::string ip;
  std::uint16_t port = 0;
  // Asked once for every connection the shell opens there, with its connected socket, after
  // connecting and before a byte is sent; on a worker thread of the shell, never its event loop.
  std::function<GuardVerdict(int fd)> admit;
};

}  // namespace window_shell

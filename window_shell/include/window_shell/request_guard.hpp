#pragma once
// Requests of the page to an origin that the application guards (a local service holding the
// user's data): the shell carries them itself, over connections whose far end the guard has
// admitted, and hands the answers back to the page.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace window_shell {

// The longest a guarded server may stay silent: without a byte of an answer on a connection
// that carries a request, or without accepting a connection its listener holds (a server of
// ours that is busy, or stopped in a debugger, is waited for as long).
inline constexpr std::chrono::milliseconds kQuietLimit = std::chrono::minutes(5);

// What becomes of a connection to a guarded origin, and so of the requests it would carry.
struct GuardVerdict {
  enum class Kind {
    go_on,        // the connection carries the page's requests
    unreachable,  // the requests fail as a refused connection does (nothing was sent on it)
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
  // Asked when a connection there is slow to be made (its first packet unanswered, as when the
  // listener's queue is full), with its socket still connecting, on a worker thread: a refusal
  // ends the attempt at once with nothing sent; any other verdict waits for the connection as
  // before (and `admit` is asked once it is made). None: the connection is waited for.
  std::function<GuardVerdict(int fd)> admit_attempt = {};
};

}  // namespace window_shell

#pragma once
// Requests of the page to an origin that the application guards (a local service holding the
// user's data): the shell asks the guard before each one goes out.
#include <functional>
#include <string>

namespace window_shell {

// What becomes of one request to a guarded origin.
struct GuardVerdict {
  enum class Kind {
    go_on,        // the request goes out as the page made it
    unreachable,  // it fails as a refused connection does, without going out
    refused,      // it does not go out; the page gets an error answer with `words`
  };
  Kind kind = Kind::go_on;
  std::string words;
};

struct RequestGuard {
  // The origin as the browser writes it: "http://127.0.0.1:9854", "http://[::1]:9900".
  std::string origin;
  // Asked for every request to the origin, on the shell's event loop, just before it would go out.
  std::function<GuardVerdict()> check;
};

}  // namespace window_shell

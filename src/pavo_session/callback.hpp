#pragma once
// The loopback listener that receives the browser's redirect at the end of a sign-in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace pavo_session {

struct CallbackOptions {
  // How long one connection may take to send its request line. Connections are served side by
  // side, so a silent one (a browser's preconnect) only occupies itself.
  std::chrono::milliseconds read_deadline{15000};
  // How long a connection may stay silent before its first byte; a browser sends its request
  // at once, so a silent one is closed well before the read deadline.
  std::chrono::milliseconds first_byte_deadline{2000};
  // Pause before accepting again after a passing failure (interrupted, aborted, out of descriptors).
  std::chrono::milliseconds accept_retry_pause{100};
  // Connections served at once. When all are taken and another one comes, the one that has
  // been silent longest is closed to make room, so idle connections cannot hold the redirect.
  std::size_t max_connections = 64;
  // Told of every passing accept failure before the pause.
  std::function<void(std::error_code)> on_accept_retry;
  // Told once, on the wait's strand, when the wait starts serving the listener.
  std::function<void()> on_serving;
};

// A listening TCP socket on 127.0.0.1 at `port` (0: a port the system picks): close-on-exec,
// address reuse, no port sharing. The operating system's error on failure.
[[nodiscard]] std::expected<asio::ip::tcp::acceptor, std::error_code> listen_loopback(asio::any_io_executor executor,
                                                                                      std::uint16_t port);

// Serves GET /callback on `listener` until a request carries `expected_state`; answers each such
// request with the small result page. Only connections of our own user are read: another
// user's is closed before any byte and does not end the wait. The authorization code, or "PAVO login was declined",
// "OAuth callback unavailable". A connection that fails (reset, unreadable) ends only itself.
// The listener stays open. The wait runs on a strand of its own; the caller's cancellation is
// delivered on it, and ends the wait with "OAuth callback unavailable".
[[nodiscard]] pavo::runtime::Task<pavo::Result<std::string>> callback(asio::ip::tcp::acceptor& listener,
                                                                      std::string expected_state,
                                                                      CallbackOptions options = {});

// The whole HTTP answer: the success page when `accepted`, else the failure page.
[[nodiscard]] std::string callback_reply(bool accepted);

}  // namespace pavo_session

#pragma once
// A small blocking HTTP/1.1 client on libcurl: one fresh connection per request, redirects
// never followed, proxies from the standard environment unless told otherwise.
// Call it from the blocking pool (pavo::runtime::run_blocking), not from a worker task.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo/result.hpp"

namespace pavo_local_session::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as is; set the content type in headers
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};
  bool bypass_proxy = false;  // true for loopback peers: never send them through a proxy
  // When set, asked once the connection stands and before a byte is sent, with the server's and
  // our own numeric address and port; false abandons the request (an ErrorKind::other error).
  std::function<bool(const std::string& server_ip, int server_port, const std::string& local_ip, int local_port)> admit;
  // When set (with `admit`), the connection is made here rather than by the transport, and an
  // attempt still not made after a short while (a full listening queue drops its first packet)
  // is shown to this with its socket and the server's numeric address and port; false abandons
  // it at once, before a byte is sent (an ErrorKind::other error).
  std::function<bool(int fd, const std::string& server_ip, int server_port)> admit_attempt;
};

struct Response {
  long status = 0;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;

  // The first header value of that (lower-case) name, or nullptr.
  const std::string* header(std::string_view name) const;
};

enum class ErrorKind {
  connect,   // refused, unreachable, name not resolved: nothing answered
  timeout,   // a time-out; see Error::head_received
  other,     // any other transport failure
  client,    // the transfer handle could not be made: nothing was tried
  not_ours,  // the loopback address is held by another user's program (or one of no known
             // owner): the connection was closed before a byte was sent
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  bool head_received = false;  // the status line and headers had arrived before the failure
  std::string message;         // the transport's own description
  long status = 0;             // the arrived head's status when head_received, else 0
};

// Sends one request and reads the whole answer. Any HTTP status, 3xx included, is a Response;
// when the body then fails, the error still carries the head's status.
[[nodiscard]] std::expected<Response, Error> send(const Request& request);

// True when the URL's host is a loopback address (127.0.0.0/8, ::1) or "localhost": such
// peers are reached directly, never through a proxy.
[[nodiscard]] bool loopback_url(std::string_view url);

// The standard reason phrase of an HTTP status ("Not Found" for 404); empty for one without.
[[nodiscard]] std::string_view reason_phrase(long status);

// Form encoding of one value: letters, digits and "*-._" stay, space becomes "+",
// everything else is %XX in upper-case hex.
[[nodiscard]] std::string form_encode(std::string_view value);

// key=value pairs joined with "&", each side form-encoded.
[[nodiscard]] std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace pavo_local_session::http

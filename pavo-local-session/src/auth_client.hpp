#pragma once
// Where the identity service lives and how long we wait for it, and the HTTP client that the
// requests of one status check share.
#include <chrono>
#include <expected>
#include <string>

#include "http.hpp"
#include "pavo/result.hpp"
#include "pavo/runtime.hpp"

namespace window_shell::devtools_proxy {
struct ServerOwner;
}

namespace pavo_local_session::auth {

// Issuer and time-outs. Production code uses default_context(); tests aim a context at a
// fake service on a port the OS picked.
struct Context {
  std::string issuer;  // issuer base URL, no trailing slash
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};
  // All requests made through one client together: a status check holds the session lock
  // while it talks to the service, and other programs give up waiting for it after 30 s.
  std::chrono::milliseconds budget{15000};
};

// The issuer compiled into the program (see PAVO_ISSUER_URL), with the standard time-outs.
// Dev builds take PAVO_SANDBOX_ISSUER_URL instead when it is set, read anew on every call.
[[nodiscard]] Context default_context();

// Settings plus a deadline: every request gets the per-request limits, cut down to what is
// left of the budget counted from the client's creation.
class Client {
 public:
  explicit Client(const Context& context);

  // Sends `request` from the blocking pool, loopback peers never through a proxy. A spent
  // budget is a time-out without sending. A loopback service gets a byte only when it runs as
  // this user: otherwise the error is ErrorKind::not_ours, naming the address and the owner.
  [[nodiscard]] pavo::runtime::Task<std::expected<http::Response, http::Error>> send(
      http::Request request) const;

  [[nodiscard]] std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds request_timeout_;
  std::chrono::steady_clock::time_point deadline_;
};

// Why a loopback service's address got no byte: the program of another user that holds it
// (named by uid), or one whose owner could not be found.
[[nodiscard]] std::string not_ours_message(const window_shell::devtools_proxy::ServerOwner& owner);

// How the service's answer to a request about a session counts: 400, 401 and 403 refuse it,
// another status outside 2xx or a failed request means the service is unavailable. Once the
// head has arrived its status decides; a 2xx whose body could not be read is unreadable.
enum class Outcome { readable, refused, unavailable, unreadable };
[[nodiscard]] Outcome outcome_of(const std::expected<http::Response, http::Error>& response);

// The words for a request that got no answer: `text`, and when the service's address belongs to
// another user, why ("<text>: <why>").
[[nodiscard]] std::string unanswered(std::string_view text, const std::expected<http::Response, http::Error>& response);

// Builds the client for validation, refresh and user info, or
// "PAVO authentication client unavailable".
[[nodiscard]] pavo::Result<Client> client(const Context& context);
[[nodiscard]] pavo::Result<Client> client();

// True when `token` can stand in an Authorization header: printable ASCII and space only.
[[nodiscard]] bool header_safe(std::string_view token);

}  // namespace pavo_local_session::auth

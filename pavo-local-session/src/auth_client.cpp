/*
 * Sets up the identity-service client and reads its answers. default_context picks the issuer.
 * client() rejects non-positive time-outs and builds a Client whose deadline counts from its
 * construction, so every request sent through it shares one budget. send cuts each request's
 * time-outs to what is left of that budget and runs the HTTP call on the blocking pool. For
 * loopback addresses it passes a shared owner record to the admission hooks and turns what that
 * record reports after the call into errors. outcome_of and unanswered turn a response into a
 * decision and a message.
 */
#include "auth_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "devtools_proxy/peer_uid.hpp"
#include "pavo_issuer.hpp"
#include "sys_util.hpp"

namespace pavo_local_session::auth {
std::string not_ours_message(const window_shell::devtools_proxy::ServerOwner& owner) {
  if (auto uid = owner.uid())
    return "identity service address " + owner.endpoint + " belongs to a program of another user (uid " +
           std::to_string(*uid) + "); it was sent nothing";
  // No uid could be found, so the address cannot be confirmed as this user's.
  return "identity service address " + owner.endpoint +
         " cannot be confirmed as this user's (its owner is unknown); it was sent nothing";
}

Context default_context() {
  Context context;
  context.issuer = std::string(ISSUER_URL);
  if constexpr (ISSUER_OVERRIDABLE) {
    // Dev builds only: end-to-end tests start the sandbox on a port the OS picks.
    if (auto value = env_text("PAVO_SANDBOX_ISSUER_URL")) context.issuer = *value;
  }
  return context;
}

Client::Client(const Context& context)
    : connect_timeout_(context.connect_timeout),
      request_timeout_(context.request_timeout),
      deadline_(std::chrono::steady_clock::now() + context.budget) {}

pavo::runtime::Task<std::expected<http::Response, http::Error>> Client::send(
    http::Request request) const {
  using std::chrono::milliseconds;
  // For example, with a 15000 ms budget and 14200 ms already spent, left is 800, and both limits
  // below become 800.
  auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // Once the budget is spent, the request is not sent at all.
  if (left <= milliseconds(0)) {
    co_return std::unexpected(http::Error{http::ErrorKind::timeout, false,
                                          "time budget for the identity service spent"});
  }
  request.connect_timeout = std::min(connect_timeout_, left);
  request.total_timeout = std::min(request_timeout_, left);
  request.bypass_proxy = http::loopback_url(request.url);
  // Any user of this machine can listen on a loopback port first. Sign-in codes, tokens and
  // refresh tokens go only to a service of our own user.
  auto owner = std::make_shared<window_shell::devtools_proxy::ServerOwner>();
  if (request.bypass_proxy) {
    request.admit = window_shell::devtools_proxy::admit_only_ours(owner, request.connect_timeout);
    request.admit_attempt = window_shell::devtools_proxy::admit_attempt_only_ours(owner);
  }
  // The lambda is named and then moved in, as run_blocking asks.
  auto job = [request = std::move(request)] { return http::send(request); };
  auto answer = co_await pavo::runtime::run_blocking(std::move(job));
  // A service of ours that did not take the connection in time (busy, or stopped) was sent
  // nothing and is as unavailable as one that does not answer.
  if (owner->unaccepted())
    co_return std::unexpected(http::Error{http::ErrorKind::timeout, false,
                                          "identity service address " + owner->endpoint + " did not answer in time"});
  // A listener that took no connection in time counts as a time-out before any check of who owns
  // it.
  if (owner->ended())
    co_return std::unexpected(http::Error{http::ErrorKind::connect, false,
                                          "identity service address " + owner->endpoint + " stopped listening"});
  if (owner->not_ours())
    co_return std::unexpected(http::Error{http::ErrorKind::not_ours, false, not_ours_message(*owner)});
  co_return answer;
}

Outcome outcome_of(const std::expected<http::Response, http::Error>& response) {
  // A failure that arrived before the response head counts as unavailable; once the head is in,
  // its status decides.
  if (!response && !response.error().head_received) return Outcome::unavailable;
  long status = response ? response->status : response.error().status;
  if (status == 400 || status == 401 || status == 403) return Outcome::refused;
  if (status < 200 || status > 299) return Outcome::unavailable;
  // A 2xx whose body failed to read, such as 200 with an error, is unreadable.
  return response ? Outcome::readable : Outcome::unreadable;
}

std::string unanswered(std::string_view text, const std::expected<http::Response, http::Error>& response) {
  if (!response && response.error().kind == http::ErrorKind::not_ours)
    return std::string(text) + ": " + response.error().message;
  return std::string(text);
}

pavo::Result<Client> client(const Context& context) {
  // A zero or negative limit would leave no time for any request, so no client is built.
  if (context.connect_timeout <= std::chrono::milliseconds(0) ||
      context.request_timeout <= std::chrono::milliseconds(0)) {
    return pavo::fail("PAVO authentication client unavailable");
  }
  return Client(context);
}

pavo::Result<Client> client() { return client(default_context()); }

// Tab (0x09) and DEL (0x7F) fail; an empty token passes, since all_of holds on an empty range.
bool header_safe(std::string_view token) {
  return std::ranges::all_of(token, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

}  // namespace pavo_local_session::auth

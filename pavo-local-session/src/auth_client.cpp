#include "auth_client.hpp"

#include <algorithm>

#include "pavo_issuer.hpp"
#include "sys_util.hpp"

namespace pavo_local_session::auth {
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
  auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
  if (left <= milliseconds(0)) {
    co_return std::unexpected(http::Error{http::ErrorKind::timeout, false,
                                          "time budget for the identity service spent"});
  }
  request.connect_timeout = std::min(connect_timeout_, left);
  request.total_timeout = std::min(request_timeout_, left);
  request.bypass_proxy = http::loopback_url(request.url);
  auto job = [request = std::move(request)] { return http::send(request); };
  co_return co_await pavo::runtime::run_blocking(std::move(job));
}

Outcome outcome_of(const std::expected<http::Response, http::Error>& response) {
  if (!response && !response.error().head_received) return Outcome::unavailable;
  long status = response ? response->status : response.error().status;
  if (status == 400 || status == 401 || status == 403) return Outcome::refused;
  if (status < 200 || status > 299) return Outcome::unavailable;
  return response ? Outcome::readable : Outcome::unreadable;
}

pavo::Result<Client> client(const Context& context) {
  if (context.connect_timeout <= std::chrono::milliseconds(0) ||
      context.request_timeout <= std::chrono::milliseconds(0)) {
    return pavo::fail("PAVO authentication client unavailable");
  }
  return Client(context);
}

pavo::Result<Client> client() { return client(default_context()); }

bool header_safe(std::string_view token) {
  return std::ranges::all_of(token, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

}  // namespace pavo_local_session::auth

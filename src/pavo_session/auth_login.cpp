#include "auth_login.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <limits>

#include <asio/experimental/awaitable_operators.hpp>

#include "auth.hpp"
#include "child_fds.hpp"
#include "client.hpp"
#include "http.hpp"
#include "issuer_owner.hpp"
#include "lib.hpp"
#include "on_strand.hpp"
#include "pkce.hpp"
#include "strict_json.hpp"
#include "web_url.hpp"

namespace pavo_session {

std::atomic<bool> LOGIN_RUNNING{false};

namespace {

using pavo::runtime::Task;
using pavo_local_session::SessionLock;
namespace http = pavo_local_session::http;

constexpr std::string_view scope = "openid profile email offline_access";

std::int64_t saturating_expiry(std::int64_t now, std::int64_t seconds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  std::int64_t millis;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &millis)) millis = seconds > 0 ? max : min;
  std::int64_t sum;
  if (__builtin_add_overflow(now, millis, &sum)) sum = millis > 0 ? max : min;
  return sum;
}

// The generation counter as it stands now, with the lock held only for the reading.
Task<pavo::Result<std::uint64_t>> current_generation() {
  auto lock = co_await SessionLock::acquire_async();
  if (!lock) co_return pavo::fail(lock.error());
  co_return lock->generation();
}

Task<pavo::Result<TokenResponse>> exchange_code(const pavo_local_session::auth::Context& context,
                                                const pavo_local_session::auth::Client& http_client,
                                                const std::string& client_id, const std::string& code,
                                                const std::string& redirect_uri, const std::string& verifier) {
  http::Request request;
  request.method = "POST";
  request.url = context.issuer + "/oauth2/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = http::form_body({{"grant_type", "authorization_code"},
                                  {"client_id", client_id},
                                  {"code", code},
                                  {"redirect_uri", redirect_uri},
                                  {"code_verifier", verifier}});
  auto reply = co_await http_client.send(std::move(request));
  // No final head (an interim 1xx is none): no answer.
  if (!reply && reply.error().status < 200)
    co_return pavo::fail(pavo_local_session::auth::unanswered("PAVO token exchange unavailable", reply));
  // A refusal counts as such even when its body broke off after the head.
  if (long status = reply ? reply->status : reply.error().status; status < 200 || status > 299)
    co_return pavo::fail("PAVO token exchange failed");
  if (!reply) co_return pavo::fail("Invalid PAVO token response");
  auto tokens = parse_token_response(reply->body);
  if (!tokens) co_return pavo::fail("Invalid PAVO token response");
  if (tokens->access_token.empty() || !tokens->expires_in || *tokens->expires_in < 1)
    co_return pavo::fail("PAVO token response is incomplete");
  co_return std::move(*tokens);
}

// Ends only when the opener failed; an opener that did its work leaves the end to the others.
Task<void> only_a_failure(Task<pavo::Result<void>> opening) {
  auto opened = co_await std::move(opening);
  if (!opened) co_return;
  co_await pavo::runtime::sleep_for(std::chrono::hours(24 * 365));
}

// Collects the exit status of a browser that xdg-open runs in the foreground once it ends.
Task<void> reap_later(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) co_await pavo::runtime::sleep_for(std::chrono::seconds(1));
}

}  // namespace

std::optional<TokenResponse> parse_token_response(std::string_view body) {
  auto object = strict_json_object(body);
  if (!object) return std::nullopt;
  TokenResponse tokens;
  auto access = object->find("access_token");
  if (access == object->end() || !access->is_string()) return std::nullopt;
  tokens.access_token = access->get<std::string>();
  if (auto refresh = object->find("refresh_token"); refresh != object->end()) {
    if (!refresh->is_string()) return std::nullopt;
    tokens.refresh_token = refresh->get<std::string>();
  }
  if (auto expires = object->find("expires_in"); expires != object->end() && !expires->is_null()) {
    if (expires->is_number_unsigned()) {
      auto value = expires->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      tokens.expires_in = static_cast<std::int64_t>(value);
    } else if (expires->is_number_integer()) {
      tokens.expires_in = expires->get<std::int64_t>();
    } else {
      return std::nullopt;  // a fraction, an exponent or another type
    }
  }
  return tokens;
}

pavo::Result<pavo_local_session::auth::Client> client(const pavo_local_session::auth::Context& context) {
  pavo_local_session::auth::Context settings = context;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.request_timeout = std::chrono::seconds(10);
  settings.budget = std::chrono::hours(24);  // each request has its own 10 s; the user's wait comes between them
  auto made = pavo_local_session::auth::client(settings);
  if (!made) return pavo::fail("OAuth HTTP client unavailable");
  return std::move(*made);
}

pavo::Result<std::string> authorization_url(std::string_view issuer, std::string_view client_id,
                                            std::string_view redirect_uri, std::string_view state,
                                            std::string_view challenge) {
  auto url = parse_web_url(std::string(issuer) + "/oauth2/authorize");
  if (!url) return pavo::fail("Invalid PAVO authorization URL");
  std::string query = http::form_body({{"response_type", "code"},
                                       {"client_id", std::string(client_id)},
                                       {"redirect_uri", std::string(redirect_uri)},
                                       {"scope", std::string(scope)},
                                       {"state", std::string(state)},
                                       {"code_challenge", std::string(challenge)},
                                       {"code_challenge_method", "S256"}});
  url->query = url->query && !url->query->empty() ? *url->query + "&" + query : query;
  return url->serialize();
}

Task<pavo::Result<void>> open_in_system_browser(std::string url) {
  // The same opener as the window's links and files: PAVO_OPENER when set, else xdg-open.
  const char* opener = std::getenv("PAVO_OPENER");
  child_fds::Command command{opener && *opener ? opener : "xdg-open", {url}, {}};
  child_fds::inherit_only_stdio(command);
  auto pid = child_fds::spawn(command);
  if (!pid) co_return pavo::fail("Browser could not be opened for PAVO login");
  // An opener still running when this watch ends (it ran out, or was given up along with the
  // sign-in) is collected later, whenever it ends.
  struct Unreaped {
    pid_t pid;
    ~Unreaped() {
      if (pid > 0) pavo::runtime::spawn_detached(reap_later(pid));
    }
  } unreaped{*pid};
  // xdg-open either hands the page to a running browser and ends, or runs the browser itself
  // until it is closed. A quick failure is a failure; one still running has opened it.
  for (int waited_ms = 0; waited_ms < 3000; waited_ms += 50) {
    int status = 0;
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done != 0) unreaped.pid = 0;
    if (done == *pid)
      co_return WIFEXITED(status) && WEXITSTATUS(status) == 0
          ? pavo::Result<void>{}
          : pavo::fail("Browser could not be opened for PAVO login");
    if (done < 0) co_return pavo::Result<void>{};  // reaped elsewhere
    co_await pavo::runtime::sleep_for(std::chrono::milliseconds(50));
  }
  co_return pavo::Result<void>{};
}

// g++ 12 takes the frame of this long coroutine for a mismatched new/delete pair (asio's frame
// allocator supplies both); the warning is wrong here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
constexpr const char* cancelled_message = "PAVO login was cancelled";

// The sign-in's steps, on the sign-in's own strand: the caller's cancellation reaches them only
// there (see on_strand), so each wait is either told of it or begins as cancelled.
Task<pavo::Result<PavoIdentity>> sign_in_steps(LoginOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const auto& context = options.context;

  auto start_generation = co_await current_generation();
  if (!start_generation) co_return pavo::fail(start_generation.error());

  // Listen before anything is registered or shown, on the saved client's port when it is free.
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::ip::tcp::acceptor> listener;
  if (auto port = saved_callback_port(context.issuer)) {
    if (auto made = listen_loopback(executor, *port)) listener.emplace(std::move(*made));
  }
  if (!listener) {
    auto made = listen_loopback(executor, 0);
    if (!made) co_return pavo::fail("OAuth callback port unavailable");
    listener.emplace(std::move(*made));
  }
  std::error_code ec;
  auto endpoint = listener->local_endpoint(ec);
  if (ec) co_return pavo::fail("OAuth callback port unavailable");
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(endpoint.port()) + "/callback";

  auto http_client = pavo_session::client(context);
  if (!http_client) co_return pavo::fail(http_client.error());

  std::optional<RegisteredClient> registration = read_client();
  if (!registration || !registered_callback_port(*registration, context.issuer) ||
      registration->redirect_uri != redirect_uri) {
    auto registered = co_await register_client(context, *http_client, redirect_uri);
    if (!registered) co_return pavo::fail(registered.error());
    registration = std::move(*registered);
  }

  auto pkce = make_pkce();
  if (!pkce) co_return pavo::fail(pkce.error());
  auto url = authorization_url(context.issuer, registration->client_id, redirect_uri, pkce->state, pkce->challenge);
  if (!url) co_return pavo::fail(url.error());
  // Any user of this machine can take a loopback service's port once it is free. The page's
  // address carries the client, the state and the challenge: it goes only to a service of ours.
  auto theirs = co_await issuer_held_by_another_user(context.issuer, std::chrono::seconds(10));
  if (theirs) co_return pavo::fail("Browser could not be opened for PAVO login: " + *theirs);
  if (!options.open_browser) options.open_browser = open_in_system_browser;
  // The redirect is served from the moment the browser is asked for the page: a browser that
  // is already signed in at the service comes back at once, often before its opener has ended.
  // named: g++ 12 destroys an argument made inside a co_await expression twice
  auto opening = only_a_failure(options.open_browser(*url));
  auto waited = co_await (callback(*listener, pkce->state, options.callback) ||
                          pavo::runtime::sleep_for(options.callback_limit) || std::move(opening));
  // Cancelled while waiting: the callback's wait ended because of it, not because of the browser.
  auto own_state = co_await asio::this_coro::cancellation_state;
  if (own_state.cancelled() != asio::cancellation_type::none) co_return pavo::fail(cancelled_message);
  if (waited.index() == 1) co_return pavo::fail("PAVO login timed out");
  if (waited.index() == 2) co_return pavo::fail("Browser could not be opened for PAVO login");
  auto code = std::get<0>(std::move(waited));
  if (!code) co_return pavo::fail(code.error());

  auto tokens = co_await exchange_code(context, *http_client, registration->client_id, *code, redirect_uri,
                                       pkce->verifier);
  if (!tokens) co_return pavo::fail(tokens.error());

  auto info = co_await pavo_local_session::auth::userinfo(context, tokens->access_token);
  if (!info) co_return pavo::fail(info.error());
  if (!*info) co_return pavo::fail("PAVO identity validation failed");

  pavo_local_session::PavoSession session;
  session.v = 1;
  session.iss = context.issuer;
  session.sub = (*info)->sub;
  session.email = (*info)->email.value_or("");
  session.name = (*info)->name.value_or("");
  session.username = (*info)->preferred_username.value_or("");
  session.access_token = tokens->access_token;
  session.refresh_token = tokens->refresh_token;
  session.client_id = registration->client_id;
  session.expires_at = saturating_expiry(now_ms(), *tokens->expires_in);

  auto lock = co_await SessionLock::acquire_async();
  if (!lock) co_return pavo::fail(lock.error());
  auto generation = lock->generation();
  if (!generation) co_return pavo::fail(generation.error());
  if (*generation != *start_generation) co_return pavo::fail("PAVO session changed during login");
  if (!lock->save(session)) co_return pavo::fail("PAVO session could not be saved");

  PavoIdentity signed_in = identity(session, **info);
  if (auto cached = remember(session, signed_in); !cached) co_return pavo::fail(cached.error());
  co_return signed_in;
}
}  // namespace

Task<pavo::Result<PavoIdentity>> sign_in(LoginOptions options) {
  if (LOGIN_RUNNING.exchange(true, std::memory_order_acq_rel)) co_return pavo::fail("PAVO login is already in progress");
  struct Running {
    ~Running() { LOGIN_RUNNING.store(false, std::memory_order_release); }
  } running;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_return co_await on_strand(strand, sign_in_steps(std::move(options)));
  } catch (const std::system_error& e) {
    // A step that began after the cancellation: the runtime ends it with "operation aborted".
    if (e.code() != asio::error::operation_aborted) throw;
  }
  co_return pavo::fail(cancelled_message);
}
#pragma GCC diagnostic pop

pavo::runtime::Task<pavo::Result<nlohmann::ordered_json>> pavo_auth_login() {
  LoginOptions options;  // named: g++ 12 destroys an argument made inside a co_await expression twice
  auto signed_in = co_await sign_in(std::move(options));
  if (!signed_in) co_return pavo::fail(signed_in.error());
  co_return to_json(*signed_in);
}

}  // namespace pavo_session

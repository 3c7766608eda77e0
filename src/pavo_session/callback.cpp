/*
 * Waits on a loopback listener for a browser's sign-in redirect, and turns the first GET /callback
 * that carries the expected state into an authorization code or a failure. callback makes a Wait
 * with a strand of its own and runs serve, which races accept_loop against until_outcome.
 * accept_loop admits only loopback peers that run as this effective user, and spawns
 * serve_connection for each one. serve_connection reads one request line, asks judge for a
 * verdict, writes callback_reply and drops itself. Accepting or declining calls Wait::finish,
 * which wakes until_outcome, and Teardown then closes every connection still live while leaving
 * the listener open.
 */
#include "callback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "devtools_proxy/peer_uid.hpp"
#include "on_strand.hpp"
#include "web_url.hpp"

namespace pavo_session {
namespace {

using asio::ip::tcp;
using pavo::runtime::Task;
// Awaits yield their error code in a tuple instead of throwing, so each await checks it in place.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// A connection is read up to this many bytes even without a newline, and judge sees whatever was
// gathered.
constexpr std::size_t request_limit = 8192;

constexpr std::string_view accepted_text = "인증을 받았습니다. PAVO 앱으로 돌아가세요.";
constexpr std::string_view declined_text = "로그인에 실패했습니다. PAVO 앱에서 다시 시도해 주세요.";

// Whitespace as Unicode defines it, for one decoded code point.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`; returns it and advances `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte gives the number of continuation bytes. For example, U+3000 is E3 80 80: extra
  // is 2, c starts at 0x03, and two shifts by 6 give 0x3000.
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return c;
}

// ignore closes the connection unanswered. wrong_state sends the failure page but keeps waiting.
// declined and accepted answer and end the wait, and code is filled only for accepted.
struct Verdict {
  enum Kind { ignore, wrong_state, declined, accepted } kind = ignore;
  std::string code;
};

// What to do with the bytes a connection sent.
Verdict judge(std::string_view bytes, std::string_view expected_state) {
  std::string text = utf8_lossy(bytes);
  std::string_view line = text;
  // Only the first line counts, and a CR before its LF is stripped. If no LF arrived (deadline,
  // EOF or size limit), the whole text is taken as the line.
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  if (line.empty() || !line.starts_with("GET ")) return {};
  line.remove_prefix(4);
  // Any Unicode whitespace after "GET " is skipped, then the target runs to the next whitespace.
  // Each loop rewinds i to the start of the code point that stopped it, so "GET  /callback?a
  // HTTP/1.1" yields "/callback?a".
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t at = i;
    if (!is_unicode_space(next_code_point(line, i))) {
      i = at;
      break;
    }
  }
  std::size_t start = i;
  while (i < line.size()) {
    std::size_t at = i;
    if (is_unicode_space(next_code_point(line, i))) {
      i = at;
      break;
    }
  }
  std::string_view target = line.substr(start, i - start);
  if (target.empty()) return {};
  // A fixed origin is prefixed so the bare target parses as a URL. The exact path check turns away
  // targets such as /callback/ or /favicon.ico.
  auto url = parse_web_url("http://127.0.0.1" + std::string(target));
  if (!url || url->path != "/callback") return {};

  std::optional<std::string> code, state, error;
  // A later duplicate key overwrites an earlier one, so the last state given is the one compared.
  for (auto& [key, value] : parse_form(url->query.value_or(""))) {
    if (key == "code") code = std::move(value);
    else if (key == "state") state = std::move(value);
    else if (key == "error") error = std::move(value);
  }
  // State is checked first: a missing or wrong state gives wrong_state even when a code is
  // present.
  if (!state || *state != expected_state) return {Verdict::wrong_state, {}};
  // Any error key declines, even an empty one, and so does a missing code. An empty code with the
  // right state is accepted as "".
  if (error || !code) return {Verdict::declined, {}};
  return {Verdict::accepted, std::move(*code)};
}

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// Accept failures that say nothing about the listener itself: try again after a pause.
bool passing_accept_error(int error) {
  // These lead to a pause and a retry. Any other accept failure ends the wait as unavailable.
  return error == EINTR || error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM || error == EPROTO || error == EPERM;
}

using Clock = std::chrono::steady_clock;

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex), deadline(ex) {}
  tcp::socket socket;
  asio::steady_timer deadline;
  Clock::time_point accepted = Clock::now();
  // Eviction picks the oldest value here, so a connection still sending is less likely to be
  // closed.
  Clock::time_point last_activity = accepted;  // the last bytes it sent, or its arrival
  // Set by the deadline handler, so that the read loop can tell a deadline abort from a failed
  // read.
  bool timed_out = false;
  bool answering = false;  // writing its reply: not idle, not to be closed for room
  // Lets a read suspended across a drop return without touching the connection again.
  bool dropped = false;
};

struct Wait {
  Wait(asio::any_io_executor ex, std::string state, CallbackOptions opts)
      : strand(std::move(ex)), expected_state(std::move(state)), options(std::move(opts)), wake(strand),
        slot_free(strand) {
    // With the largest expiry these timers never fire on their own, so an async_wait on them
    // completes only when cancel is called.
    wake.expires_at(asio::steady_timer::time_point::max());
    slot_free.expires_at(asio::steady_timer::time_point::max());
  }

  void finish(pavo::Result<std::string> result) {
    // The first outcome wins, and later calls are ignored.
    if (outcome) return;
    outcome = std::move(result);
    wake.cancel();
  }
  void drop(const std::shared_ptr<Connection>& c) {
    c->dropped = true;
    std::error_code ignored;
    c->deadline.cancel();
    // Closing aborts any pending read. Cancelling slot_free wakes accept_loop if it is waiting for
    // room, and a repeated drop only repeats this.
    c->socket.close(ignored);
    live.erase(c);
    slot_free.cancel();
  }

  // The connection that has been silent longest and is not answering, to make room; none when
  // every one is answering.
  std::shared_ptr<Connection> longest_idle() const {
    std::shared_ptr<Connection> found;
    for (const auto& c : live)
      if (!c->answering && (!found || c->last_activity < found->last_activity)) found = c;
    return found;
  }

  asio::any_io_executor strand;
  std::string expected_state;
  CallbackOptions options;
  asio::steady_timer wake;       // cancelled once the outcome is known
  asio::steady_timer slot_free;  // cancelled whenever a connection ends
  std::optional<pavo::Result<std::string>> outcome;
  std::set<std::shared_ptr<Connection>> live;
  bool finished = false;
};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Closes the connection's reading side when `at` comes (earlier arming is replaced).
void arm_deadline(const std::shared_ptr<Connection>& c, Clock::time_point at) {
  // Re-arming cancels the earlier wait, whose handler then sees an error and returns, so only the
  // latest arming fires. The weak pointer keeps the timer from holding the connection alive.
  c->deadline.expires_at(at);
  c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](std::error_code ec) {
    auto conn = weak.lock();
    if (ec || !conn) return;
    conn->timed_out = true;
    std::error_code ignored;
    // Cancelling makes the pending read complete with operation_aborted. With timed_out set, the
    // loop then judges what it has, so a line without an end is still served.
    conn->socket.cancel(ignored);
  });
}

Task<void> serve_connection(std::shared_ptr<Wait> w, std::shared_ptr<Connection> c) {
  // With the defaults, min(2000 ms, 15000 ms) closes a connection that stays silent for 2 s after
  // acceptance.
  arm_deadline(c, c->accepted + std::min(w->options.first_byte_deadline, w->options.read_deadline));

  std::string request;
  std::array<char, request_limit> buffer{};
  while (request.size() < request_limit && request.find('\n') == std::string::npos && !c->timed_out) {
    auto [ec, n] =
        co_await c->socket.async_read_some(asio::buffer(buffer.data(), request_limit - request.size()), use_tuple);
    // After teardown or eviction the connection belongs to no one, so it returns at once.
    if (w->finished || c->dropped) co_return;
    if (n > 0) {
      // On the first bytes the deadline becomes read_deadline counted from acceptance, not from
      // now: with the defaults, the line must be complete within 15 s of accept.
      if (request.empty()) arm_deadline(c, c->accepted + w->options.read_deadline);
      c->last_activity = Clock::now();
    }
    // Bytes are kept even when the read also reported an error such as EOF.
    request.append(buffer.data(), n);
    if (!ec) continue;
    if (ec == asio::error::eof || (ec == asio::error::operation_aborted && c->timed_out)) break;
    // A reset or any other read failure ends this connection only; the wait goes on.
    w->drop(c);
    co_return;
  }
  c->deadline.cancel();

  Verdict verdict = judge(request, w->expected_state);
  if (verdict.kind != Verdict::ignore) {
    // Marks the connection as answering so that accept_loop does not evict it mid-write.
    c->answering = true;
    std::string reply = callback_reply(verdict.kind == Verdict::accepted);
    co_await asio::async_write(c->socket, asio::buffer(reply), use_tuple);  // a failed answer changes nothing
    // If the wait ended during the write, Teardown has already dropped this connection.
    if (w->finished) co_return;
  }
  w->drop(c);
  if (verdict.kind == Verdict::declined) w->finish(pavo::fail("PAVO login was declined"));
  if (verdict.kind == Verdict::accepted) w->finish(std::move(verdict.code));
}

Task<void> accept_loop(std::shared_ptr<Wait> w, tcp::acceptor& listener) {
  // Cancellation does not throw at awaits, so each await is followed by an explicit check of
  // cancel_state.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  std::error_code ec;
  // accept4 then returns EAGAIN instead of blocking the strand when the readiness was stale.
  listener.native_non_blocking(true, ec);
  for (;;) {
    // Waiting for readiness rather than accepting leaves the newcomer in the backlog until a slot
    // is free.
    auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (cancelled(cancel_state) || w->finished) co_return;
    if (wait_error) {
      w->finish(pavo::fail("OAuth callback unavailable"));
      co_return;
    }
    // Someone is waiting to be accepted: with every slot taken, the longest-silent connection
    // makes room (a browser sends its request at once, so it is never the one closed).
    while (w->live.size() >= w->options.max_connections) {
      if (auto idle = w->longest_idle()) {
        w->drop(idle);
        continue;
      }
      // Re-armed on each pass so that a cancel from an earlier drop does not complete this wait at
      // once.
      w->slot_free.expires_at(asio::steady_timer::time_point::max());
      co_await w->slot_free.async_wait(use_tuple);
      if (cancelled(cancel_state) || w->finished) co_return;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) continue;
      if (!passing_accept_error(error)) {
        w->finish(pavo::fail("OAuth callback unavailable"));
        co_return;
      }
      if (w->options.on_accept_retry) w->options.on_accept_retry(std::error_code(error, std::generic_category()));
      asio::steady_timer pause(w->strand, w->options.accept_retry_pause);
      co_await pause.async_wait(use_tuple);
      if (cancelled(cancel_state) || w->finished) co_return;
      continue;
    }
    // Only the user's own programs may answer: another local user who read the sign-in's
    // address could otherwise hand in a code of their own account. Theirs is closed unread.
    if (!is_loopback(peer) || window_shell::devtools_proxy::peer_uid_of(fd) != std::optional<uid_t>(::geteuid())) {
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<Connection>(w->strand);
    conn->socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    w->live.insert(conn);
    // Detached on the strand; the shared pointers it holds keep the Wait and the Connection alive.
    asio::co_spawn(w->strand, serve_connection(w, std::move(conn)), asio::detached);
  }
}

Task<void> until_outcome(std::shared_ptr<Wait> w) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  while (!w->outcome && !cancelled(cancel_state)) co_await w->wake.async_wait(use_tuple);
}

Task<pavo::Result<std::string>> serve(std::shared_ptr<Wait> w, tcp::acceptor& listener) {
  using namespace asio::experimental::awaitable_operators;
  // Runs whether serve returns or is destroyed when cancelled. It iterates over a copy of live
  // because drop erases from the set.
  struct Teardown {
    std::shared_ptr<Wait> w;
    ~Teardown() {
      w->finished = true;
      for (const auto& c : std::set(w->live)) w->drop(c);
    }
  } teardown{w};
  co_await asio::this_coro::throw_if_cancelled(false);
  if (w->options.on_serving) w->options.on_serving();
  // Whichever side finishes first cancels the other.
  co_await (accept_loop(w, listener) || until_outcome(w));
  // Reached when the caller's cancellation ended the wait before any outcome was set.
  if (!w->outcome) co_return pavo::fail("OAuth callback unavailable");
  co_return std::move(*w->outcome);
}

}  // namespace

std::expected<tcp::acceptor, std::error_code> listen_loopback(asio::any_io_executor executor, std::uint16_t port) {
  auto os_error = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  // SO_REUSEPORT is not set, so a second bind to the same port fails with EADDRINUSE.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return os_error();
  tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  int one = 1;
  // Once assigned, the acceptor owns fd and closes it on these error returns when it is destroyed.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return os_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error();
  if (::listen(fd, SOMAXCONN) != 0) return os_error();
  return acceptor;
}

Task<pavo::Result<std::string>> callback(tcp::acceptor& listener, std::string expected_state,
                                         CallbackOptions options) {
  // The strand is made from the caller's executor, so every timer and connection of the wait runs
  // serialized on it.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto w = std::make_shared<Wait>(strand, std::move(expected_state), std::move(options));
  co_return co_await on_strand(strand, serve(w, listener));
}

std::string callback_reply(bool accepted) {
  std::string body = "<!doctype html><meta charset=\"utf-8\"><title>PAVO 로그인</title><p>";
  body += accepted ? accepted_text : declined_text;
  body += "</p>";
  std::string reply = "HTTP/1.1 ";
  reply += accepted ? "200 OK" : "400 Bad Request";
  reply += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
  // body.size() counts UTF-8 bytes, which is what Content-Length needs for the Korean text.
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

}  // namespace pavo_session

#include "callback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace pavo_session {
namespace {

using namespace std::chrono_literals;
const std::string kState = "s7Hq2xKpZ0aB9cD8eF7gH6iJ5kL4mN3oP2qR1sT0uVw";

// Bounds on every wait, so that a listener that stops answering fails the test in seconds rather
// than minutes: a client's read of one answer, and the listener's outcome.
constexpr time_t kReadLimitSeconds = 5;
constexpr auto kOutcomeLimit = 10s;

// A blocking client socket on the loopback, closed when it goes out of scope.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kReadLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  Client(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }

  // Everything the server writes until it closes the connection. A server that neither answers
  // nor closes within the read limit fails the test (it does not pass as "closed").
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "the listener neither answered nor closed within " << kReadLimitSeconds << " s; got \"" << out
                      << "\"";
        break;
      }
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }

 private:
  int fd_;
};

struct Listener {
  Listener() {
    auto made = listen_loopback(pavo::runtime::workers().get_executor(), 0);
    EXPECT_TRUE(made.has_value());
    acceptor.emplace(std::move(*made));
    port = acceptor->local_endpoint().port();
  }
  std::future<pavo::Result<std::string>> start(CallbackOptions options = {}) {
    return asio::co_spawn(pavo::runtime::workers(), callback(*acceptor, kState, std::move(options)), asio::use_future);
  }
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

std::string round_trip(std::uint16_t port, std::string_view request) {
  Client c(port);
  c.send(request);
  if (request.empty()) c.close_sending();  // a peer that connects and leaves at once
  return c.read_all();
}

pavo::Result<std::string> get(std::future<pavo::Result<std::string>>& f) {
  if (f.wait_for(kOutcomeLimit) != std::future_status::ready) return pavo::fail("callback did not end");
  return f.get();
}

TEST(CallbackReply, PagesAreExactBytes) {
  const std::string ok_body =
      "<!doctype html><meta charset=\"utf-8\"><title>PAVO 로그인</title><p>인증을 받았습니다. PAVO 앱으로 돌아가세요.</p>";
  const std::string bad_body =
      "<!doctype html><meta charset=\"utf-8\"><title>PAVO 로그인</title><p>로그인에 실패했습니다. PAVO 앱에서 다시 시도해 "
      "주세요.</p>";
  const std::string head =
      "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n";
  EXPECT_EQ(ok_body.size(), 131u);
  EXPECT_EQ(bad_body.size(), 148u);
  EXPECT_EQ(callback_reply(true), "HTTP/1.1 200 OK" + head + "Content-Length: 131\r\nConnection: close\r\n\r\n" + ok_body);
  EXPECT_EQ(callback_reply(false),
            "HTTP/1.1 400 Bad Request" + head + "Content-Length: 148\r\nConnection: close\r\n\r\n" + bad_body);
}

// Requests that end the wait: the answer sent and the outcome.
TEST(Callback, EndingRequests) {
  struct Case {
    std::string request;
    bool answered_ok;
    pavo::Result<std::string> outcome;
  };
  const std::string s = "state=" + kState;
  const std::vector<Case> cases = {
      {"GET /callback?code=abc&" + s + " HTTP/1.1\r\nHost: x\r\n\r\n", true, "abc"},
      {"GET /callback?code=&" + s + " HTTP/1.1\r\n\r\n", true, ""},
      {"GET /callback?" + s + "&code=a%2Fb+c%E2%9C%93 HTTP/1.1\r\n\r\n", true, "a/b c\xE2\x9C\x93"},
      {"GET /callback?code=abc&state=wrong&" + s + " HTTP/1.1\n\n", true, "abc"},  // last state counts; bare LF
      {"GET /x/../callback?code=z&" + s + "#frag HTTP/1.1\r\n\r\n", true, "z"},
      {"GET /callback?error=access_denied&" + s + " HTTP/1.1\r\n\r\n", false, pavo::fail("PAVO login was declined")},
      {"GET /callback?" + s + " HTTP/1.1\r\n\r\n", false, pavo::fail("PAVO login was declined")},
      {"GET /callback?code=abc&error=&" + s + " HTTP/1.1\r\n\r\n", false, pavo::fail("PAVO login was declined")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.request);
    Listener l;
    auto result = l.start();
    std::string reply = round_trip(l.port, c.request);
    EXPECT_EQ(reply, callback_reply(c.answered_ok));
    EXPECT_EQ(get(result), c.outcome);
  }
}

TEST(Callback, PercentEncodedStateIsComparedDecoded) {
  Listener l;
  auto result = l.start();
  std::string encoded;
  for (char ch : kState) encoded += "%" + std::string(1, "0123456789ABCDEF"[ch >> 4]) + "0123456789ABCDEF"[ch & 15];
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=c&state=" + encoded + " HTTP/1.1\r\n\r\n"), callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("c"));
}

// Requests that leave the wait running, then a proper one that ends it.
TEST(Callback, StrayRequestsKeepWaiting) {
  Listener l;
  auto result = l.start();
  const std::string s = "state=" + kState;
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=abc&state=wrong HTTP/1.1\r\n\r\n"), callback_reply(false));
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=abc HTTP/1.1\r\n\r\n"), callback_reply(false));
  for (std::string stray : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /callback/?code=abc&state=x HTTP/1.1\r\n\r\n",
                            "POST /callback?code=abc&state=x HTTP/1.1\r\n\r\n", "GET  \r\n\r\n", "\r\n",
                            "get /callback?code=abc HTTP/1.1\r\n\r\n", ""}) {
    SCOPED_TRACE(stray);
    // The exact state travels in these too, where there is a place for it: the path alone must turn them away.
    for (auto pos = stray.find("state=x"); pos != std::string::npos; pos = std::string::npos) stray.replace(pos, 7, s);
    EXPECT_EQ(round_trip(l.port, stray), "");  // closed without an answer
  }
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=good&" + s + " HTTP/1.1\r\n\r\n"), callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("good"));
}

// One of this machine's IPv4 addresses outside 127.0.0.0/8, if it has one.
std::optional<in_addr> address_outside_loopback() {
  std::optional<in_addr> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) != 127) found = a;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(Callback, PeerOutsideTheLoopbackIsNotServed) {
  auto outside = address_outside_loopback();
  if (!outside) GTEST_SKIP() << "this machine has no address outside the loopback";
  Listener l;
  auto result = l.start();
  // A connection to 127.0.0.1 whose source is the machine's other address carries the right request.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = *outside;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot reach the loopback from another address here";
  }
  timeval tv{kReadLimitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET /callback?code=far&state=" + kState + " HTTP/1.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[512];
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);  // closed (or reset) without an answer
  ::close(fd);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=near&state=" + kState + " HTTP/1.1\r\n\r\n"),
            callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("near"));
}

TEST(Callback, IdleConnectionDoesNotDelayTheRedirect) {
  Listener l;
  CallbackOptions options;
  options.read_deadline = 1h;  // served one at a time, this test could not end
  auto result = l.start(options);
  Client idle(l.port);
  Client half(l.port);
  half.send("GET /callb");
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=q&state=" + kState + " HTTP/1.1\r\n\r\n"), callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("q"));
  EXPECT_EQ(idle.read_all(), "");  // closed when the wait ended
}

// A connection that is reset, at once or after part of a line, ends only itself.
TEST(Callback, ResetConnectionsEndOnlyThemselves) {
  Listener l;
  auto result = l.start();
  for (std::string sent : {std::string(), std::string("GET /callback?code=x&st")}) {
    Client c(l.port);
    if (!sent.empty()) c.send(sent);
    std::this_thread::sleep_for(100ms);  // accepted and being read
    c.reset();
  }
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "a reset connection ended the wait";
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=after&state=" + kState + " HTTP/1.1\r\n\r\n"),
            callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("after"));
}

// A silent connection is closed after the first-byte deadline; a request that has begun may
// take up to the read deadline.
TEST(Callback, SilentConnectionIsClosedButASlowRequestIsServed) {
  Listener l;
  CallbackOptions options;
  options.first_byte_deadline = 100ms;
  auto result = l.start(options);
  Client silent(l.port);
  Client slow(l.port);
  slow.send("GET /callback?code=slow");
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.read_all(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  std::this_thread::sleep_for(200ms);  // well past the first-byte deadline
  slow.send("&state=" + kState + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(slow.read_all(), callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("slow"));
}

// Thousands of idle connections cannot keep the browser's redirect waiting: with every slot
// taken, the longest-silent connection makes room.
TEST(Callback, ThousandsOfIdleConnectionsDoNotHoldTheRedirect) {
  constexpr int kIdle = 3000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < kIdle + 512) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, kIdle + 512);
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  Listener l;
  auto result = l.start();
  std::vector<int> idle;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0) << "descriptor " << i;
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress or done; they stay silent
    idle.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  auto redirect = std::async(std::launch::async, [&] {
    return round_trip(l.port, "GET /callback?code=through&state=" + kState + " HTTP/1.1\r\n\r\n");
  });
  const bool served = redirect.wait_for(10s) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  for (int fd : idle) ::close(fd);  // lets the redirect through should it still be waiting
  ASSERT_TRUE(served) << "the redirect was not served within 10 s";
  std::printf("redirect behind %d idle connections served in %lld ms\n", kIdle, static_cast<long long>(took.count()));
  EXPECT_EQ(redirect.get(), callback_reply(true));
  // Silent connections each held a slot for 15 s before, so the redirect waited at least that
  // long; now it is served as soon as the queued connections are accepted and cleared (well
  // under 2 s on an ordinary build, slower with sanitizers on a busy machine).
  EXPECT_LT(took, 8s);
  EXPECT_EQ(get(result), pavo::Result<std::string>("through"));
}

TEST(Callback, RequestSplitOverSegmentsIsReadWhole) {
  Listener l;
  auto result = l.start();
  Client c(l.port);
  const std::string request = "GET /callback?code=split&state=" + kState + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<std::size_t> cuts = {0, 9, 21, 40, request.size()};
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    c.send(std::string_view(request).substr(cuts[i], cuts[i + 1] - cuts[i]));
    std::this_thread::sleep_for(50ms);  // lets each piece leave as its own segment
  }
  EXPECT_EQ(c.read_all(), callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("split"));
}

TEST(Callback, LineWithoutEndIsTakenAtTheDeadline) {
  Listener l;
  CallbackOptions options;
  options.read_deadline = 200ms;
  auto result = l.start(options);
  Client c(l.port);
  c.send("GET /callback?code=late&state=" + kState);
  EXPECT_EQ(c.read_all(), callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("late"));
}

TEST(Callback, AbandonedWaitClosesConnectionsAndLeavesTheListener) {
  using namespace asio::experimental::awaitable_operators;
  Listener l;
  Client idle(l.port);
  auto abandoned = asio::co_spawn(
      pavo::runtime::workers(),
      [&]() -> pavo::runtime::Task<bool> {
        CallbackOptions options;
        auto r = co_await (callback(*l.acceptor, kState, std::move(options)) || pavo::runtime::sleep_for(200ms));
        co_return r.index() == 1;
      },
      asio::use_future);
  ASSERT_EQ(abandoned.wait_for(kOutcomeLimit), std::future_status::ready);
  EXPECT_TRUE(abandoned.get());
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_TRUE(l.acceptor->is_open());
  auto again = l.start();
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=2&state=" + kState + " HTTP/1.1\r\n\r\n"), callback_reply(true));
  EXPECT_EQ(get(again), pavo::Result<std::string>("2"));
}

// The caller's cancellation comes from another thread at the moment the wait starts serving,
// before its parts are ready to be told: it still ends the wait, and the listener stays.
TEST(Callback, CancelledFromAnotherThreadAsTheWaitStartsEndsIt) {
  Listener l;
  asio::cancellation_signal cancel;
  CallbackOptions options;
  options.on_serving = [&cancel] { std::thread([&cancel] { cancel.emit(asio::cancellation_type::terminal); }).join(); };
  auto ended = asio::co_spawn(pavo::runtime::workers(), callback(*l.acceptor, kState, std::move(options)),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(get(ended), pavo::fail("OAuth callback unavailable"));
  EXPECT_TRUE(l.acceptor->is_open());
  auto again = l.start();
  EXPECT_EQ(round_trip(l.port, "GET /callback?code=3&state=" + kState + " HTTP/1.1\r\n\r\n"), callback_reply(true));
  EXPECT_EQ(get(again), pavo::Result<std::string>("3"));
}

// Running out of descriptors while a redirect waits in the queue: accepting is tried again.
TEST(Callback, AcceptRetriedWhenDescriptorsRunOut) {
  Listener l;
  Client c(l.port);  // connected through the listen queue, not yet accepted
  c.send("GET /callback?code=fd&state=" + kState + " HTTP/1.1\r\n\r\n");

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ::close(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  std::mutex m;
  std::condition_variable cv;
  std::vector<int> retries;
  CallbackOptions options;
  options.accept_retry_pause = 20ms;
  options.on_accept_retry = [&](std::error_code ec) {
    std::lock_guard lock(m);
    retries.push_back(ec.value());
    cv.notify_all();
  };
  auto result = l.start(options);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, kOutcomeLimit, [&] { return !retries.empty(); }));
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(c.read_all(), callback_reply(true));
  EXPECT_EQ(get(result), pavo::Result<std::string>("fd"));
  std::lock_guard lock(m);
  ASSERT_FALSE(retries.empty());
  EXPECT_EQ(retries.front(), EMFILE);
}

TEST(ListenLoopback, DescriptorIsCloseOnExecAndPortIsNotShared) {
  Listener l;
  int flags = ::fcntl(l.acceptor->native_handle(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  auto second = listen_loopback(pavo::runtime::workers().get_executor(), l.port);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().value(), EADDRINUSE);
}

}  // namespace
}  // namespace pavo_session

// The shell's own carrying of the page's requests to a guarded origin: real servers on the
// loopback (of this user, and of uid 65534 through setpriv), real connections.
#include "carrier.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "devtools_proxy/peer_uid.hpp"
#include "other_user.hpp"

namespace window_shell {
namespace {

using Kind = CarryFailure::Kind;

// A listening socket on 127.0.0.1 at a port the system picks; invalid when it cannot be made.
pavo::UniqueFd loopback_listener(std::uint16_t& port) {
  pavo::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return {};
  port = ntohs(address.sin_port);
  return listener;
}

// A server of this process on 127.0.0.1: each connection is read request by request and answered
// with what `reply` makes of the request (its head and body, and how many came before); an empty
// reply closes the connection without an answer.
class OwnServer {
 public:
  using Reply = std::function<std::string(const std::string& request, int number)>;
  explicit OwnServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = loopback_listener(port_);
    if (!listener_) return;
    accepting_ = std::jthread([this] { accept_all(); });
  }
  ~OwnServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    close_idle();
    accepting_ = {};  // joins the connections' threads too
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Closes every connection the server holds, as a server does with idle ones.
  void close_idle() {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_all() {
    std::vector<std::jthread> serving;
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ++connections_;
      {
        std::lock_guard lock(mutex_);
        open_.insert(fd);
      }
      serving.emplace_back([this, fd] { serve(pavo::UniqueFd(fd)); });
    }
  }
  void serve(pavo::UniqueFd fd) {
    std::string buffer;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd.get(), buffer)) return forget(fd.get());
      std::size_t length = 0;
      if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < head_end)
        length = std::stoul(buffer.substr(at + 16));
      while (buffer.size() < head_end + 4 + length)
        if (!read_more(fd.get(), buffer)) return forget(fd.get());
      std::string request = buffer.substr(0, head_end + 4 + length);
      buffer.erase(0, request.size());
      std::string answer = reply_(request, requests_++);
      if (answer.empty()) return forget(fd.get());
      (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  static bool read_more(int fd, std::string& buffer) {
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  void forget(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
  }

  Reply reply_;
  pavo::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  std::atomic<int> requests_ = 0;
  std::mutex mutex_;
  std::set<int> open_;
  std::jthread accepting_;
};

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: http://pavo.localhost\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A guard of 127.0.0.1:`port` that admits only this user's programs, counting its look-ups.
RequestGuard only_ours(std::uint16_t port, std::shared_ptr<std::atomic<int>> checks) {
  return {"http://127.0.0.1:" + std::to_string(port), "127.0.0.1", port, [checks](int fd) {
            ++*checks;
            if (devtools_proxy::far_end_of(fd).owner() == ::geteuid()) return GuardVerdict{};
            return GuardVerdict{GuardVerdict::Kind::refused, "not this user's program"};
          }};
}

CarryResult carry(Carrier& carrier, CarriedRequest request) {
  std::promise<CarryResult> result;
  carrier.carry(std::move(request), [&result](CarryResult r) { result.set_value(std::move(r)); });
  return result.get_future().get();
}

CarriedRequest post(std::string body) {
  return {"POST", "/v1/messages/send", {{"Content-Type", "application/json"}, {"X-Mail-Gui-Session", "token"}}, std::move(body)};
}

TEST(Carrier, OneCheckPerConnectionAndKeptConnectionsCarryLaterRequests) {
  OwnServer server([](const std::string& request, int) { return ok(request.starts_with("POST") ? R"({"sent":true})" : "[]"); });
  auto checks = std::make_shared<std::atomic<int>>(0);
  Carrier carrier(only_ours(server.port(), checks));
  for (int i = 0; i < 5; ++i) {
    auto answer = carry(carrier, i % 2 ? post(R"({"to":"a@b.example"})") : CarriedRequest{"GET", "/v1/accounts", {}, {}});
    ASSERT_TRUE(answer) << answer.error().words;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, i % 2 ? R"({"sent":true})" : "[]");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests(), 5);
  EXPECT_EQ(*checks, 1) << "the owner is looked up once per connection, not per request";
}

TEST(Carrier, AnotherUsersListenerGetsNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  // Also when it takes the connection late, while the request waits to be sent.
  for (int accept_after_ms : {0, 1000}) {
    pavo::testing::ServerProcess theirs("nobody", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"sent\":true}",
                                        accept_after_ms);
    ASSERT_GT(theirs.port(), 0);
    auto checks = std::make_shared<std::atomic<int>>(0);
    auto result = [&] {
      Carrier carrier(only_ours(static_cast<std::uint16_t>(theirs.port()), checks));
      return carry(carrier, post(R"({"to":"a@b.example","body":"secret"})"));
    }();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::refused);
    EXPECT_EQ(result.error().words, "not this user's program");
    EXPECT_EQ(theirs.bytes_received(), "0") << "accepting " << accept_after_ms << " ms late";
  }
}

TEST(Carrier, NothingListeningIsUnreachable) {
  std::uint16_t port;
  {
    OwnServer gone([](const std::string&, int) { return std::string(); });
    port = gone.port();
  }
  Carrier carrier(only_ours(port, std::make_shared<std::atomic<int>>(0)));
  auto result = carry(carrier, post("{}"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::unreachable);
}

TEST(Carrier, ARequestWhoseConnectionDiesIsNeverSentAgain) {
  // The server takes the whole request and closes without an answer, on a fresh connection and on
  // a kept one.
  OwnServer server([](const std::string&, int number) { return number == 0 ? ok("[]") : std::string(); });
  auto checks = std::make_shared<std::atomic<int>>(0);
  Carrier carrier(only_ours(server.port(), checks));
  ASSERT_TRUE(carry(carrier, {"GET", "/v1/accounts", {}, {}}));
  auto result = carry(carrier, post(R"({"to":"a@b.example"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::broken);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.requests(), 2) << "the send reached the server once";
  EXPECT_EQ(server.connections(), 1);
}

TEST(Carrier, AKeptConnectionTheServerClosedWhileIdleIsReplacedByANewCheckedOne) {
  OwnServer server([](const std::string&, int) { return ok("[]"); });
  auto checks = std::make_shared<std::atomic<int>>(0);
  Carrier carrier(only_ours(server.port(), checks));
  ASSERT_TRUE(carry(carrier, {"GET", "/v1/accounts", {}, {}}));
  server.close_idle();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto answer = carry(carrier, post("{}"));
  ASSERT_TRUE(answer) << answer.error().words;
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(*checks, 2);
}

// A server that ends its connections as a server whose idle limit ran out does: the first
// request of a connection is answered; when the next one arrives, the connection is closed with it
// unread (the kernel resets it), or after a part of an answer was sent, or read whole and closed
// in order. `plan` says which, by connection: "answer", "reset unread", "reset after part", "read
// and close", or "reset at once" (its first request unread).
class EndingServer {
 public:
  explicit EndingServer(std::vector<std::string> plan) : plan_(std::move(plan)) {
    listener_ = loopback_listener(port_);
    if (!listener_) return;
    serving_ = std::jthread([this] { serve_all(); });
  }
  ~EndingServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    serving_ = {};
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  // The requests read whole, first lines only.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve_all() {
    const std::string answer = ok("[]");
    for (std::size_t n = 0;; ++n) {
      pavo::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) return;
      ++connections_;
      const std::string how = n < plan_.size() ? plan_[n] : "answer";
      // The first request of a connection is answered, unless the connection is reset at once.
      if (how != "reset at once") {
        if (!read_request(fd.get())) continue;
        (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      if (how == "answer") {
        while (read_request(fd.get())) (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        continue;
      }
      // Waits for the next request to be there whole, unread.
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) != 1) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (how == "read and close") {
        read_request(fd.get());
      } else if (how == "reset after part") {
        read_request(fd.get());
        (void)::send(fd.get(), "HTTP/1.1 200 OK\r\nContent-Le", 27, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const linger reset{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      // Closing with the request unread resets the connection.
    }
  }
  bool read_request(int fd) {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) return false;
      got += c;
    }
    std::size_t length = 0;
    if (auto at = got.find("Content-Length: "); at != std::string::npos) length = std::stoul(got.substr(at + 16));
    for (std::size_t i = 0; i < length; ++i)
      if (::recv(fd, &c, 1, 0) != 1) return false;
    std::lock_guard lock(mutex_);
    requests_.push_back(got.substr(0, got.find("\r\n")));
    return true;
  }

  std::vector<std::string> plan_;
  pavo::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::jthread serving_;
};

// A request the server provably never took (its kept connection reset with the request unread)
// goes again once, on a newly opened and newly checked connection; one it may have taken never
// does.
TEST(Carrier, OnlyARequestResetUnreadOnAKeptConnectionGoesAgain) {
  struct Case {
    const char* how;
    bool answered;
    int connections;  // opened by the carrier
    int checks;
    int sends;  // how often the server read the send
  };
  const Case cases[] = {
      {"reset unread", true, 2, 2, 1},
      {"read and close", false, 1, 1, 1},
      {"reset after part", false, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    EndingServer server({c.how});
    auto checks = std::make_shared<std::atomic<int>>(0);
    Carrier carrier(only_ours(server.port(), checks));
    ASSERT_TRUE(carry(carrier, {"GET", "/v1/accounts", {}, {}}));  // leaves a kept connection
    auto sent = carry(carrier, post(R"({"to":"a@b.example"})"));
    EXPECT_EQ(sent.has_value(), c.answered) << (sent ? "" : sent.error().words);
    if (!sent) {
      EXPECT_EQ(sent.error().kind, Kind::broken);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(*checks, c.checks);
    auto requests = server.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /v1/messages/send HTTP/1.1"), c.sends);
  }
  // On a connection opened for the request, a reset fails it: nothing says the request came
  // too late for a connection the server was closing.
  EndingServer server({"reset at once"});
  Carrier carrier(only_ours(server.port(), std::make_shared<std::atomic<int>>(0)));
  auto sent = carry(carrier, post(R"({"to":"a@b.example"})"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, Kind::broken);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.connections(), 1);
}

// A request still waiting its turn when the page that made it goes away is dropped unsent; the
// one already on the wire runs to its end.
TEST(Carrier, ARequestWhosePageWentAwayBeforeItLeftIsNeverSent) {
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = true;
  OwnServer server([&](const std::string&, int) {
    if (first.exchange(false)) {
      arrived.set_value();
      released.wait_for(std::chrono::seconds(30));
    }
    return ok("[]");
  });
  CarrierLimits one_at_a_time;
  one_at_a_time.workers = 1;
  Carrier carrier(only_ours(server.port(), std::make_shared<std::atomic<int>>(0)), one_at_a_time);
  std::atomic<bool> page_there = true;
  auto wanted = [&page_there] { return page_there.load(); };
  std::promise<CarryResult> on_the_wire, waiting;
  carrier.carry(post("{}"), [&](CarryResult r) { on_the_wire.set_value(std::move(r)); }, wanted);
  arrived.get_future().wait();
  carrier.carry(post(R"({"marker":"late"})"), [&](CarryResult r) { waiting.set_value(std::move(r)); }, wanted);
  page_there = false;  // reloaded
  release.set_value();
  auto answered = on_the_wire.get_future().get();
  ASSERT_TRUE(answered) << answered.error().words;
  auto dropped = waiting.get_future().get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Kind::dropped);
  EXPECT_EQ(server.requests(), 1);
  // The next page's requests go on as before.
  page_there = true;
  EXPECT_TRUE(carry(carrier, {"GET", "/v1/accounts", {}, {}}));
}

// A request waiting for a server of ours that has not taken its connection (busy, or stopped)
// leaves that wait as soon as its page goes away: its worker is free again at once, and the
// server gets nothing of it.
TEST(Carrier, ARequestWaitingToBeAcceptedLeavesWhenItsPageGoes) {
  std::uint16_t port = 0;
  pavo::UniqueFd listener = loopback_listener(port);  // takes nothing
  ASSERT_TRUE(listener);
  CarrierLimits one_at_a_time;
  one_at_a_time.workers = 1;
  Carrier carrier(only_ours(port, std::make_shared<std::atomic<int>>(0)), one_at_a_time);
  std::atomic<bool> page_there = true;
  std::promise<std::pair<CarryResult, std::chrono::steady_clock::time_point>> left;
  carrier.carry(
      post(R"({"to":"a@b.example","body":"secret"})"),
      [&left](CarryResult r) { left.set_value({std::move(r), std::chrono::steady_clock::now()}); },
      [&page_there] { return page_there.load(); });
  pollfd queued{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, 10000), 1) << "the request's connection never reached the queue";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  page_there = false;  // reloaded
  const auto gone_at = std::chrono::steady_clock::now();
  auto done = left.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the worker still waits for the server";
  auto [result, at] = done.get();
  EXPECT_LT(at - gone_at, std::chrono::milliseconds(200));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::dropped);
  // What the server finds in its queue, if anything, carries no byte.
  pavo::UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (taken) {
    char byte;
    EXPECT_LE(::recv(taken.get(), &byte, 1, 0), 0) << "the server was sent a byte";
  }
}

TEST(Carrier, ALargeAnswerArrivesWhole) {
  std::string body(5 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  OwnServer server([&body](const std::string&, int) {
    // Chunked, in chunks of odd sizes.
    std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 70001) {
      const std::size_t n = std::min<std::size_t>(70001, body.size() - at);
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      answer.append(size).append(body, at, n).append("\r\n");
    }
    return answer + "0\r\n\r\n";
  });
  Carrier carrier(only_ours(server.port(), std::make_shared<std::atomic<int>>(0)));
  auto answer = carry(carrier, {"GET", "/v1/messages/1?format=html", {}, {}});
  ASSERT_TRUE(answer) << answer.error().words;
  EXPECT_EQ(answer->body.size(), body.size());
  EXPECT_TRUE(answer->body == body);
  for (const auto& [name, value] : answer->headers) EXPECT_NE(name, "Transfer-Encoding");
}

TEST(Carrier, ClosingEndsTheRequestsInFlight) {
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  OwnServer server([&arrived, released](const std::string&, int) {
    arrived.set_value();
    released.wait_for(std::chrono::seconds(30));
    return std::string();
  });
  std::promise<CarryResult> result;
  {
    Carrier carrier(only_ours(server.port(), std::make_shared<std::atomic<int>>(0)));
    carrier.carry(post("{}"), [&result](CarryResult r) { result.set_value(std::move(r)); });
    arrived.get_future().wait();
  }
  auto ended = result.get_future();
  release.set_value();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(ended.get().error().kind, Kind::broken);
}

}  // namespace
}  // namespace window_shell

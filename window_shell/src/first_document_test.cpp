// The window's first document over loopback: one answer, only once the page scripts are in
// place, only for the app's host name; and the window still reaches the app page when the
// browser cannot get it that way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "first_document.hpp"
#include "host.hpp"
#include "other_user.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;

// Covers the request head cases one by one: a field name in any case with a padded, upper-case
// value still matches. A Host with a port, a missing Host, a method other than GET, a target
// without a leading slash, HTTP/2 and a head without CRLF are all refused.
TEST(FirstDocumentTest, OnlyAGetForTheAppHostIsTaken) {
  struct Case {
    const char* head;
    const char* path;  // nullptr: refused
  };
  const std::vector<Case> cases{
      {"GET /index.html HTTP/1.1\r\nHost: pavo.localhost\r\nAccept: */*\r\n\r\n", "/index.html"},
      {"GET /index.html?x=1 HTTP/1.0\r\nhost:  PAVO.localhost \r\n\r\n", "/index.html?x=1"},
      {"GET /index.html HTTP/1.1\r\nHost: pavo.localhost:80\r\n\r\n", nullptr},
      {"GET /index.html HTTP/1.1\r\nHost: evil.example\r\n\r\n", nullptr},
      {"GET /index.html HTTP/1.1\r\n\r\n", nullptr},
      {"POST /index.html HTTP/1.1\r\nHost: pavo.localhost\r\n\r\n", nullptr},
      {"GET index.html HTTP/1.1\r\nHost: pavo.localhost\r\n\r\n", nullptr},
      {"GET /index.html HTTP/2\r\nHost: pavo.localhost\r\n\r\n", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    auto request = parse_first_request(c.head, "pavo.localhost");
    if (c.path) {
      ASSERT_TRUE(request) << c.head;
      EXPECT_EQ(request->path, c.path);
    } else {
      EXPECT_FALSE(request) << c.head;
    }
  }
  // Content-Length 13 is the byte count of "Not found: /x". No Content-Security-Policy line
  // appears because the asset carries no policy.
  EXPECT_EQ(http_response({404, "text/plain; charset=utf-8", "Not found: /x"}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
            "Cache-Control: no-cache\r\nConnection: close\r\n\r\nNot found: /x");
}

// Connects to the port, sends `request` and reads until the server closes.
std::string exchange(int port, const std::string& request) {
  // Returns whatever arrived before end of stream or a read error, and an empty string when
  // connect fails. It blocks for as long as the server keeps the connection open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::write(fd, request.data(), request.size());
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The three exchanges run one after another on the client thread. A refused host closes without a
// byte. The matching request is held until ready(). The third exchange connects only after the
// first answer has set done_, so admit closes it unread.
TEST(FirstDocumentTest, AnswersOnceWhenReadyAndClosesEveryLaterConnection) {
  auto listener = listen_on_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const int port = bound_port(listener->get());
  ASSERT_GT(port, 0);
  asio::io_context io;
  std::vector<std::string> served;
  auto server = std::make_shared<FirstDocumentServer>(io, std::move(*listener), "pavo.localhost", [&](std::string_view path) {
    served.emplace_back(path);
    return ServedAsset{200, "text/html; charset=utf-8", "<title>app</title>"};
  });
  server->start();
  std::string first, wrong_host, later;
  std::thread client([&] {
    wrong_host = exchange(port, "GET /index.html HTTP/1.1\r\nHost: other\r\n\r\n");
    first = exchange(port, "GET /index.html HTTP/1.1\r\nHost: pavo.localhost\r\n\r\n");
    later = exchange(port, "GET /index.html HTTP/1.1\r\nHost: pavo.localhost\r\n\r\n");
  });
  // Nothing is answered before the page scripts are in place.
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(served.empty());
  EXPECT_FALSE(server->served());
  server->ready();
  // The client closes its last connection once the server has closed it unanswered.
  for (int i = 0; i < 100 && !server->served(); ++i) io.run_for(std::chrono::milliseconds(50));
  // Lets the third connection be accepted and closed, so that the client thread can finish.
  io.run_for(std::chrono::milliseconds(500));
  server->stop();
  // Delivers the aborted accept after stop() so that the server's handlers let go of it.
  io.run_for(std::chrono::milliseconds(50));
  client.join();
  EXPECT_EQ(wrong_host, "");
  EXPECT_EQ(first,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 18\r\nCache-Control: "
            "no-cache\r\nConnection: close\r\n\r\n<title>app</title>");
  EXPECT_EQ(later, "");
  EXPECT_EQ(served, std::vector<std::string>{"/index.html"});
}

// One client connection, kept open as long as the test likes.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // connected_ records whether the TCP handshake completed, which happens in the kernel backlog
    // even before the server accepts.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
  void send(std::string_view bytes) { (void)::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What comes until the server closes; none when it has not closed within `limit`.
  std::optional<std::string> until_closed(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      // nullopt on timeout or poll failure; the remaining time is recomputed each round, so the
      // whole wait never exceeds `limit`.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      // A reset ends the wait as well: recv then returns -1 and the bytes so far are returned.
      // This is how a server close with unread request bytes still counts as closed.
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  void close() { fd_.reset(); }
  // Ends the connection with a reset instead of a close.
  void reset() {
    // SO_LINGER on with a zero timeout makes the close send a reset.
    linger now{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    fd_.reset();
  }

 private:
  pavo::UniqueFd fd_;
  bool connected_ = false;
};

const std::string kRequest = "GET /index.html HTTP/1.1\r\nHost: pavo.localhost\r\n\r\n";
// Content-Length 18 is the byte count of "<title>app</title>".
const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 18\r\nCache-Control: "
    "no-cache\r\nConnection: close\r\n\r\n<title>app</title>";

// A first-document server on its own event loop thread.
class ServerFixture {
 public:
  explicit ServerFixture(std::chrono::steady_clock::duration deadline = kFirstRequestDeadline) {
    auto listener = listen_on_loopback();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a constructor.
    EXPECT_TRUE(listener) << listener.error();
    port_ = bound_port(listener->get());
    auto serve = [this](std::string_view path) {
      // serve_ runs on the io thread while served() is read from the test thread, hence the mutex.
      std::lock_guard lock(mutex_);
      served_.emplace_back(path);
      return ServedAsset{200, "text/html; charset=utf-8", "<title>app</title>"};
    };
    server_ = std::make_shared<FirstDocumentServer>(io_, std::move(*listener), "pavo.localhost", serve, ::geteuid(),
                                                    deadline);
    server_->start();
  }
  template <class F>
  auto post(F f) {
    // Runs `f` on the io thread and blocks for its result. It must only be used after run();
    // otherwise no thread ever runs the posted handler and get() waits forever.
    auto done = std::make_shared<std::promise<decltype(f())>>();
    auto future = done->get_future();
    asio::post(io_, [f = std::move(f), done]() mutable {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done->set_value();
      } else {
        done->set_value(f());
      }
    });
    return future.get();
  }
  ~ServerFixture() {
    // With the io thread running, stop() is posted so it runs on that thread; otherwise it runs
    // here directly.
    if (thread_.joinable())
      post([this] { server_->stop(); });
    else
      server_->stop();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    thread_ = std::thread([this] {
      // The work guard keeps io_.run() from returning while no handler is pending.
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  int port() const { return port_; }
  FirstDocumentServer& server() { return *server_; }
  asio::io_context& io() { return io_; }
  std::vector<std::string> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  asio::io_context io_;
  int port_ = 0;
  std::shared_ptr<FirstDocumentServer> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> served_;
};

// Both heads arrive before ready(). ready() answers one of them and closes the other empty. Which
// one gets the answer depends on the order in held_, hence the sort.
TEST(FirstDocumentTest, RequestsHeldBeforeReadyGetExactlyOneAnswer) {
  ServerFixture fixture;
  fixture.run();
  Client a(fixture.port()), b(fixture.port());
  ASSERT_TRUE(a.connected() && b.connected());
  a.send(kRequest);
  b.send(kRequest);
  // Both heads are in and held before the page scripts are.
  for (int i = 0; i < 600 && fixture.post([&] { return fixture.server().held_requests(); }) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(fixture.post([&] { return fixture.server().held_requests(); }), 2u);
  fixture.post([&] { fixture.server().ready(); });
  auto first = a.until_closed(std::chrono::seconds(30)), second = b.until_closed(std::chrono::seconds(30));
  ASSERT_TRUE(first && second) << "a held connection was left open";
  std::vector<std::string> answers{*first, *second};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"", kAnswer}));
  EXPECT_EQ(fixture.served(), std::vector<std::string>{"/index.html"});
}

// The loop is not running yet, so `gone` completes its handshake in the kernel backlog, sends, and
// resets before the server accepts it. Its peer uid can then not be found, so its request is never
// served even though ready() was already called. ready() is called directly because no thread runs
// the loop yet.
TEST(FirstDocumentTest, AClientWithoutAnOwnerIsClosedUnread) {
  ServerFixture fixture;
  // The client resets its connection before the port takes it: there is no far end whose owner
  // could be found any more, and the request it left there must not be answered.
  {
    Client gone(fixture.port());
    ASSERT_TRUE(gone.connected());
    gone.send(kRequest);
    gone.reset();
  }
  fixture.server().ready();
  fixture.run();
  Client ours(fixture.port());
  ours.send(kRequest);
  // Only the second client is served, so served() holds exactly one path.
  EXPECT_EQ(ours.until_closed(std::chrono::seconds(30)), std::optional<std::string>(kAnswer));
  EXPECT_EQ(fixture.served(), std::vector<std::string>{"/index.html"});
}

TEST(FirstDocumentTest, OnlyAFewConnectionsAreKeptAtOnce) {
  // A one-hour deadline keeps the parked connections from timing out during the test.
  ServerFixture fixture(std::chrono::hours(1));
  fixture.server().ready();
  fixture.run();
  auto open_now = [&] { return fixture.post([&] { return fixture.server().open_connections(); }); };
  std::vector<std::unique_ptr<Client>> parked;
  for (std::size_t i = 0; i < kMaxFirstDocumentConnections; ++i) {
    parked.push_back(std::make_unique<Client>(fixture.port()));
    // A head with no blank line, so each connection stays in the reading state and counts toward
    // open_.
    parked.back()->send("GET /index.html HTTP/1.1\r\nHost: pav");
  }
  for (int i = 0; i < 600 && open_now() < parked.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(open_now(), kMaxFirstDocumentConnections);
  // One more is closed at once, unanswered.
  Client over(fixture.port());
  over.send(kRequest);
  // admit refuses the seventeenth connection before a byte is read. Its close, with the request
  // unread, may arrive as a reset, which until_closed also reports as "".
  EXPECT_EQ(over.until_closed(std::chrono::seconds(30)), std::optional<std::string>(""));
  EXPECT_TRUE(fixture.served().empty());
  // Once one of them leaves, there is room again.
  parked.front()->close();
  for (int i = 0; i < 600 && open_now() >= kMaxFirstDocumentConnections; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Client next(fixture.port());
  next.send(kRequest);
  // Still answered, because the server is ready and nothing has set done_ yet.
  EXPECT_EQ(next.until_closed(std::chrono::seconds(30)), std::optional<std::string>(kAnswer));
}

// With a 1 s deadline, a head that never completes is closed empty, no sooner than the deadline.
// open_ falls back to 0, and done_ stays unset, so a later full request is still answered.
TEST(FirstDocumentTest, AHalfSentRequestIsClosedWhenItsTimeIsUp) {
  constexpr auto kDeadline = std::chrono::seconds(1);
  ServerFixture fixture(kDeadline);
  fixture.server().ready();
  fixture.run();
  auto started = std::chrono::steady_clock::now();
  Client slow(fixture.port());
  slow.send("GET /index.html HTTP/1.1\r\nHost: pav");
  EXPECT_EQ(slow.until_closed(std::chrono::seconds(60)), std::optional<std::string>(""));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kDeadline);
  EXPECT_EQ(fixture.post([&] { return fixture.server().open_connections(); }), 0u);
  Client late(fixture.port());
  late.send(kRequest);
  EXPECT_EQ(late.until_closed(std::chrono::seconds(30)), std::optional<std::string>(kAnswer));
}

TEST(FirstDocumentTest, AnotherUserGetsNoByteAndTheAppStillGetsItsDocument) {
  // Running a client as another uid needs root, so the test is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ServerFixture fixture;
  fixture.server().ready();
  fixture.run();
  // Connects, sends the request the browser sends and counts the bytes before the end of stream.
  const std::string client =
      "trap \"\" PIPE; exec 3<>/dev/tcp/127.0.0.1/$0 || exit 9; "
      "printf \"GET /index.html HTTP/1.1\\r\\nHost: pavo.localhost\\r\\n\\r\\n\" >&3 2>/dev/null; "
      "timeout 20 cat <&3 2>/dev/null | wc -c";
  // The port is passed to the script as its $0. `trap "" PIPE` keeps a write to a closed socket
  // from killing the shell, and wc -c counts the bytes received. A failed connect exits before wc
  // runs and prints nothing, so "0" also proves that the connection was made.
  EXPECT_EQ(pavo::testing::run_as_nobody(client, std::to_string(fixture.port())), "0");
  EXPECT_TRUE(fixture.served().empty());
  Client ours(fixture.port());
  ours.send(kRequest);
  EXPECT_EQ(ours.until_closed(std::chrono::seconds(30)), std::optional<std::string>(kAnswer));
}

// The browser's host mapping points at a port that resets the first connection and then stops
// listening. The shell's own listener is never reached. The app page can therefore only arrive
// through Host's fallback navigation after the browser shows an error page.
TEST(FirstDocumentTest, TheWindowReachesTheAppPageWhenTheBrowserCannotGetItOverLoopback) {
  TempDir dir;
  ensure_display();
  ContextFixture fixture;
  fixture.add("/index.html", page_running("result = { href: location.href, shell: typeof window.__PAVO_SHELL__ };"));
  Context context = fixture.make({{"report", {main_grant()}}});
  // The browser never retries an error page by itself here: the app page can only come through
  // the shell's fallback, however slow the machine.
  const std::filesystem::path browser_wrapper = dir.path() / "browser";
  // The wrapper passes --disable-auto-reload so the browser does not reload the error page by
  // itself.
  std::ofstream(browser_wrapper) << "#!/bin/sh\nexec '" << browser_executable_from_env() << "' --disable-auto-reload \"$@\"\n";
  std::filesystem::permissions(browser_wrapper, std::filesystem::perms::owner_all);
  // The browser's request goes to a port that takes the connection and resets it.
  auto refusing = listen_on_loopback();
  ASSERT_TRUE(refusing);
  const int refusing_port = bound_port(refusing->get());
  BrowserLaunch launch;
  launch.executable = browser_wrapper.string();
  launch.user_data_dir = dir.path() / "p";
  launch.as_root = ::geteuid() == 0;
  launch.first_page = "http://pavo.localhost/index.html";
  launch.host_resolver_rules = "MAP pavo.localhost 127.0.0.1:" + std::to_string(refusing_port);
  auto browser = launch_browser(launch);
  ASSERT_TRUE(browser) << browser.error();
  // The shell comes late: only once the browser has failed to get its first document.
  {
    pollfd p{refusing->get(), POLLIN, 0};
    // Waits up to 90 s for the browser's first connection.
    ASSERT_EQ(::poll(&p, 1, 90000), 1) << "the browser did not ask for its first document";
    pavo::UniqueFd taken(::accept4(refusing->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    linger reset{1, 0};
    ::setsockopt(taken.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    refusing->reset();  // a second try finds nobody listening
  }
  auto io = std::make_shared<asio::io_context>();
  std::vector<std::unique_ptr<Plugin>> plugins;
  json report;
  std::shared_ptr<Host> host;
  // The page's "report" call carries `result`. Closing the host then leads to on_end, which sets
  // `ended` and stops the loop.
  InvokeHandler handler = [&](Invoke& request) {
    report = request.args.value("result", json());
    request.responder.resolve(nullptr);
    host->close();
    return true;
  };
  Dispatcher dispatcher(context, plugins, handler);
  HostOptions options;
  options.scripts = {std::string(global_api_script())};
  options.window_label = "main";
  // start_url is where the fallback navigation goes once the first document has failed.
  options.start_url = launch.first_page;
  options.first_page = launch.first_page;
  auto listener = listen_on_loopback();
  ASSERT_TRUE(listener);
  options.first_document = std::make_shared<pavo::UniqueFd>(std::move(*listener));
  host = std::make_shared<Host>(io, context, dispatcher, options);
  bool ended = false;
  host->start(*browser, [] {}, [&] {
    ended = true;
    io->stop();
  });
  // Bounded only so that a shell without the fallback ends the test at all.
  io->run_for(std::chrono::seconds(90));
  EXPECT_TRUE(ended);
  // The href proves the app page arrived on its own origin; "object" proves that the page scripts
  // ran before it.
  EXPECT_EQ(report, json({{"href", "http://pavo.localhost/index.html"}, {"shell", "object"}}));
}

}  // namespace
}  // namespace window_shell

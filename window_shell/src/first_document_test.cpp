// The window's first document over loopback: one answer, only once the page scripts are in
// place, only for the app's host name; and the window still reaches the app page when the
// browser cannot get it that way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>

#include <thread>

#include "first_document.hpp"
#include "host.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;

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
  EXPECT_EQ(http_response({404, "text/plain; charset=utf-8", "Not found: /x"}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n"
            "Cache-Control: no-cache\r\nConnection: close\r\n\r\nNot found: /x");
}

// Connects to the port, sends `request` and reads until the server closes.
std::string exchange(int port, const std::string& request) {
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
  io.run_for(std::chrono::milliseconds(500));
  server->stop();
  io.run_for(std::chrono::milliseconds(50));
  client.join();
  EXPECT_EQ(wrong_host, "");
  EXPECT_EQ(first,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 18\r\nCache-Control: "
            "no-cache\r\nConnection: close\r\n\r\n<title>app</title>");
  EXPECT_EQ(later, "");
  EXPECT_EQ(served, std::vector<std::string>{"/index.html"});
}

TEST(FirstDocumentTest, TheWindowReachesTheAppPageWhenTheBrowserCannotGetItOverLoopback) {
  TempDir dir;
  ensure_display();
  ContextFixture fixture;
  fixture.add("/index.html", page_running("result = { href: location.href, shell: typeof window.__PAVO_SHELL__ };"));
  Context context = fixture.make({{"report", {main_grant()}}});
  // The browser is sent to a port where nobody listens; the shell's own listener waits in vain.
  auto unused = listen_on_loopback();
  ASSERT_TRUE(unused);
  const int dead_port = bound_port(unused->get());
  unused->reset();
  BrowserLaunch launch;
  launch.executable = browser_executable_from_env();
  launch.user_data_dir = dir.path() / "p";
  launch.as_root = ::geteuid() == 0;
  launch.first_page = "http://pavo.localhost/index.html";
  launch.host_resolver_rules = "MAP pavo.localhost 127.0.0.1:" + std::to_string(dead_port);
  auto browser = launch_browser(launch);
  ASSERT_TRUE(browser) << browser.error();
  // The shell comes late: the browser shows its error page already.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto io = std::make_shared<asio::io_context>();
  std::vector<std::unique_ptr<Plugin>> plugins;
  json report;
  std::shared_ptr<Host> host;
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
  options.start_url = launch.first_page;
  options.first_page = launch.first_page;
  auto listener = listen_on_loopback();
  ASSERT_TRUE(listener);
  options.first_document = std::make_shared<pavo::UniqueFd>(std::move(*listener));
  host = std::make_shared<Host>(io, context, dispatcher, options);
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration took{};
  host->start(*browser, [] {}, [&] {
    took = std::chrono::steady_clock::now() - started;
    io->stop();
  });
  io->run_for(std::chrono::seconds(60));
  EXPECT_EQ(report, json({{"href", "http://pavo.localhost/index.html"}, {"shell", "object"}}));
  // The shell goes there at once; the browser's own retry of its error page would come seconds later.
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace window_shell

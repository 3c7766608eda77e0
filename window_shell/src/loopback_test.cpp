// The page at the app origin reaches a server on 127.0.0.1, as it reaches the mail daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "pavo/unique_fd.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;

// A small HTTP server on 127.0.0.1 that answers every request with "daemon here" and the CORS
// headers a daemon sends; it notes the methods it saw.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_.get(), 16) != 0) return;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    return methods_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      pavo::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        methods_.push_back(request.substr(0, request.find(' ')));
      }
      std::string body = "daemon here";
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
          "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Methods: GET, POST\r\n"
          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::send(client.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  pavo::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> methods_;
};

TEST(LoopbackTest, ThePageReachesAServerOnTheLoopbackAddress) {
  LoopbackServer server;
  ASSERT_GT(server.port(), 0);
  TempDir dir;
  ContextFixture fixture;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  fixture.add("/index.html", page_running(
      "const get = await fetch('" + base + "/health');\n"
      "const post = await fetch('" + base + "/v1/accounts', { method: 'POST', headers: { 'Content-Type': "
      "'application/json', 'X-Mail-Gui-Session': 'token' }, body: '{}' });\n"
      "result = { get: get.status + ' ' + await get.text(), post: post.status + ' ' + await post.text() };"));
  Session session(dir.path() / "p");
  json report = session.run(fixture.make({{"report", {main_grant()}}}));
  EXPECT_EQ(report, json({{"get", "200 daemon here"}, {"post", "200 daemon here"}})) << report.dump();
  // Only the daemon's own CORS preflight, no local-network one.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"GET", "OPTIONS", "POST"}));
}

}  // namespace
}  // namespace window_shell

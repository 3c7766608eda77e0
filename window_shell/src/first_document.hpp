#pragma once
// The window's first document, served over loopback so that the window opens on the app page
// itself: the browser maps the app's host name to this listener for that one request (the
// shell intercepts everything after it). The answer waits until the window's page scripts are
// in place; afterwards the port stays held and every connection is closed unanswered.
//
// Anyone on this machine can read the port from the browser's command line: a connection whose
// client socket is not of our own uid is closed before a byte is read or written, a request
// head must arrive within a few seconds, and only a few connections are kept at once.
#include <sys/types.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "pavo/result.hpp"
#include "pavo/unique_fd.hpp"

namespace window_shell {

// A listening TCP socket on 127.0.0.1 with a port the system picked.
[[nodiscard]] pavo::Result<pavo::UniqueFd> listen_on_loopback();
// The port a socket is bound to (0 when unknown).
int bound_port(int fd);

// The request line and Host header of an HTTP/1.x request head; none when it is not a GET for
// the given host. `path` is the request target as sent.
struct FirstRequest {
  std::string path;
};
std::optional<FirstRequest> parse_first_request(std::string_view head, std::string_view host);

// The whole HTTP/1.1 response for an asset (the connection closes after it).
std::string http_response(const ServedAsset& asset);

// How long a connection may take to send its request head, and how many are kept at once.
inline constexpr std::chrono::seconds kFirstRequestDeadline{5};
inline constexpr std::size_t kMaxFirstDocumentConnections = 16;

class FirstDocumentServer : public std::enable_shared_from_this<FirstDocumentServer> {
 public:
  using Serve = std::function<ServedAsset(std::string_view path)>;
  // `owner`: the only uid served; `deadline`: how long a connection may take to send its head.
  FirstDocumentServer(asio::io_context& io, pavo::UniqueFd listener, std::string host, Serve serve,
                      uid_t owner = ::geteuid(),
                      std::chrono::steady_clock::duration deadline = kFirstRequestDeadline);

  void start();
  // The page scripts are in place: held and later requests are answered.
  void ready();
  // One document has reached the window (here or through the shell's interception): later
  // connections are closed unanswered.
  void done() { done_ = true; }
  bool served() const { return served_; }
  void stop();
  // Connections open now (reading their head, or held until ready).
  std::size_t open_connections() const { return open_; }
  // Requests whose head has come, held until ready.
  std::size_t held_requests() const { return held_.size(); }

 private:
  struct Connection;
  void accept_next();
  bool admit(asio::ip::tcp::socket& socket);
  void read_more(const std::shared_ptr<Connection>& connection);
  void answer(const std::shared_ptr<Connection>& connection);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string host_;
  Serve serve_;
  uid_t owner_;
  std::chrono::steady_clock::duration deadline_;
  std::size_t open_ = 0;
  bool ready_ = false;
  bool done_ = false;
  bool served_ = false;
  std::vector<std::shared_ptr<Connection>> held_;
};

}  // namespace window_shell

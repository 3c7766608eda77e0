/*
 * Serves one HTTP response on a loopback listener and turns every other connection away.
 * listen_on_loopback and bound_port create the socket and report its port. FirstDocumentServer
 * takes that descriptor and accepts in a loop. It admits a connection only for the owner uid, only
 * while done_ is false and only while fewer than kMaxFirstDocumentConnections are open. It reads
 * each head against a deadline and parses it with parse_first_request. Parsed requests wait in
 * held_ until ready(); answer() then writes http_response for the first one and sets done_. open_
 * is lowered by Connection's destructor, so a connection counts until its last shared owner lets
 * go.
 */
#include "first_document.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "devtools_proxy/peer_uid.hpp"

namespace window_shell {
namespace {

// Largest head kept while waiting for the blank line. The check runs before each read, so a head
// can grow up to one 4096-byte chunk past this before the connection is dropped.
constexpr std::size_t kMaxHead = 16 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, from both ends.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Any other status keeps its own number in the status line but gets this phrase; for example, 403
// gives "HTTP/1.1 403 Internal Server Error".
std::string_view reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Internal Server Error";
  }
}

}  // namespace

pavo::Result<pavo::UniqueFd> listen_on_loopback() {
  // SOCK_CLOEXEC keeps the listener out of any program this process executes.
  pavo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return pavo::fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; bound_port reads it back.
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return pavo::fail(std::string("bind 127.0.0.1: ") + std::strerror(errno));
  // Connections the kernel completes queue here, up to a backlog of 16, until they are accepted,
  // even before the event loop runs.
  if (::listen(fd.get(), 16) != 0) return pavo::fail(std::string("listen: ") + std::strerror(errno));
  return fd;
}

int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // 0 also stands for a failed lookup; the port comes back in network byte order, hence ntohs.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

std::optional<FirstRequest> parse_first_request(std::string_view head, std::string_view host) {
  // The request line must end in CRLF, so a head without one, such as "garbage", is refused.
  std::size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, end);
  if (!line.starts_with("GET ")) return std::nullopt;
  line.remove_prefix(4);
  // Everything after the first space must be exactly "HTTP/1.1" or "HTTP/1.0", so "GET / HTTP/1.1
  // x" and "HTTP/2" are refused.
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(0, space);
  std::string_view version = line.substr(space + 1);
  if (!target.starts_with("/") || (version != "HTTP/1.1" && version != "HTTP/1.0")) return std::nullopt;
  bool host_matches = false;
  // Every later CRLF-delimited line with a colon is a field. The name is matched
  // case-insensitively, and the trimmed, lowercased value must equal the whole lowercased host. So
  // "host:  PAVO.localhost " matches "pavo.localhost", but "pavo.localhost:80" does not. A later
  // Host field overrides an earlier one's result.
  for (std::size_t at = end + 2; at < head.size();) {
    std::size_t next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    std::string_view field = head.substr(at, next - at);
    std::size_t colon = field.find(':');
    if (colon != std::string_view::npos && lower(trim(field.substr(0, colon))) == "host")
      host_matches = lower(trim(field.substr(colon + 1))) == lower(host);
    // Steps over the CRLF; on the last line next equals head.size(), which ends the loop.
    at = next + 2;
  }
  // A head without any Host field is refused too.
  if (!host_matches) return std::nullopt;
  return FirstRequest{std::string(target)};
}

std::string http_response(const ServedAsset& asset) {
  std::string out = "HTTP/1.1 " + std::to_string(asset.status) + " " + std::string(reason_for(asset.status)) + "\r\n";
  out += "Content-Type: " + asset.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(asset.body.size()) + "\r\n";
  if (!asset.content_security_policy.empty()) out += "Content-Security-Policy: " + asset.content_security_policy + "\r\n";
  out += "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";
  out += asset.body;
  return out;
}

struct FirstDocumentServer::Connection {
  Connection(asio::io_context& io, std::weak_ptr<FirstDocumentServer> server)
      : socket(io), deadline(io), server(std::move(server)) {}
  // The server may already be gone, hence the weak lock; only admitted connections were counted,
  // hence `counted`.
  ~Connection() {
    if (auto owner = server.lock(); owner && counted) --owner->open_;
  }
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  std::weak_ptr<FirstDocumentServer> server;
  bool counted = false;
  std::array<char, 4096> chunk{};
  std::string head;
  std::optional<FirstRequest> request;
  // Kept on the connection because async_write reads from it until its handler runs.
  std::string response;
};

FirstDocumentServer::FirstDocumentServer(asio::io_context& io, pavo::UniqueFd listener, std::string host, Serve serve,
                                         uid_t owner, std::chrono::steady_clock::duration deadline)
    : io_(io), acceptor_(io), host_(std::move(host)), serve_(std::move(serve)), owner_(owner), deadline_(deadline) {
  std::error_code ec;
  // The descriptor now belongs to the acceptor. A failed assign leaves the acceptor closed, and
  // accept_next then does nothing.
  acceptor_.assign(asio::ip::tcp::v4(), listener.release(), ec);
}

void FirstDocumentServer::start() { accept_next(); }

bool FirstDocumentServer::admit(asio::ip::tcp::socket& socket) {
  // done_ turns away everything after the one answer or after done(). open_ caps how many
  // connections are being read or held at once.
  if (done_ || open_ >= kMaxFirstDocumentConnections) return false;
  auto uid = devtools_proxy::peer_uid_of(socket.native_handle());
  // A peer whose uid cannot be found, such as one that already reset its connection, is refused
  // like a foreign one.
  return uid && *uid == owner_;
}

void FirstDocumentServer::accept_next() {
  if (!acceptor_.is_open()) return;
  // One Connection per accept. Its weak server pointer does not extend the server's life; the
  // handler's `self` keeps the server alive until the accept completes.
  auto connection = std::make_shared<Connection>(io_, weak_from_this());
  acceptor_.async_accept(connection->socket, [self = shared_from_this(), connection](std::error_code ec) {
    // stop() closes the acceptor, which aborts the pending accept and ends the loop here.
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, say: try again a little later rather than spin.
      auto pause = std::make_shared<asio::steady_timer>(self->io_, std::chrono::milliseconds(100));
      // `pause` is captured so that the timer lives until it fires.
      pause->async_wait([self, pause](std::error_code) { self->accept_next(); });
      return;
    }
    if (!self->admit(connection->socket)) {
      // Not ours, too many, or too late: closed before a single byte either way.
      std::error_code ignored;
      connection->socket.close(ignored);
    } else {
      ++self->open_;
      connection->counted = true;
      connection->deadline.expires_after(self->deadline_);
      // Holds only a weak pointer, so the timer never keeps the connection alive. Once a request
      // has been parsed it leaves the socket open, because a held request must outlast the
      // deadline.
      connection->deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](std::error_code ec) {
        auto connection = weak.lock();
        if (ec || !connection || connection->request) return;
        std::error_code ignored;
        // The close makes the pending read fail; that handler returns and drops the connection,
        // and the destructor lowers open_.
        connection->socket.close(ignored);
      });
      self->read_more(connection);
    }
    // Accepting goes on whether this connection was taken or refused.
    self->accept_next();
  });
}

void FirstDocumentServer::read_more(const std::shared_ptr<Connection>& connection) {
  connection->socket.async_read_some(
      asio::buffer(connection->chunk), [self = shared_from_this(), connection](std::error_code ec, std::size_t n) {
        // Any error, including a close by the deadline or by the peer, ends the chain; the
        // connection dies with the last handler holding it.
        if (ec) return;
        connection->head.append(connection->chunk.data(), n);
        if (connection->head.find("\r\n\r\n") == std::string::npos) {
          if (connection->head.size() < kMaxHead) self->read_more(connection);
          return;  // too long: dropped with the connection
        }
        connection->request = parse_first_request(connection->head, self->host_);
        // A head that is not a GET for host_ is dropped here, so its connection closes unanswered.
        if (!connection->request) return;
        connection->deadline.cancel();
        if (self->ready_)
          self->answer(connection);
        else
          self->held_.push_back(connection);
      });
}

void FirstDocumentServer::ready() {
  ready_ = true;
  // Moved out before answering. The first answer sets done_; the rest return at once and close
  // when `held` goes out of scope.
  auto held = std::move(held_);
  held_.clear();
  for (auto& connection : held) answer(connection);
}

void FirstDocumentServer::answer(const std::shared_ptr<Connection>& connection) {
  if (done_) return;
  done_ = true;
  served_ = true;
  // done_ is set before this call, so serve_ runs at most once per server.
  connection->response = http_response(serve_(connection->request->path));
  asio::async_write(connection->socket, asio::buffer(connection->response), [connection](std::error_code, std::size_t) {
    std::error_code ignored;
    // Shutdown and close run whether or not the write succeeded.
    connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
  });
}

void FirstDocumentServer::stop() {
  std::error_code ignored;
  // Aborts the pending accept. Connections still reading their head are left to their deadline or
  // their peer.
  acceptor_.close(ignored);
  for (auto& connection : held_) connection->socket.close(ignored);
  held_.clear();
}

}  // namespace window_shell

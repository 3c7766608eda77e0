#include "devtools_proxy/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "devtools_proxy/http_head.hpp"
#include "devtools_proxy/peer_uid.hpp"
#include "devtools_proxy/websocket.hpp"
#include "pavo/runtime.hpp"

namespace window_shell::devtools_proxy {
namespace {

using asio::ip::tcp;
using nlohmann::json;

constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kClosingTimeout = std::chrono::seconds(2);
// A client that stops reading is dropped rather than let the shell's memory grow without end.
constexpr std::size_t kMaxQueued = 512u * 1024 * 1024;

std::string random_id() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(::random());
  }
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[raw[i] >> 4]);
    out.push_back(kHex[raw[i] & 0x0F]);
  }
  return out;
}

std::string status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

std::string http_response(int status, std::string_view content_type, std::string_view body,
                          std::string_view extra_headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  out += "Content-Type: ";
  out += content_type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

std::string text_response(int status, std::string_view text, std::string_view extra_headers = {}) {
  return http_response(status, "text/plain; charset=UTF-8", std::string(text) + "\n", extra_headers);
}

// One accepted, admitted connection: first an HTTP request, then perhaps a WebSocket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Multiplexer> multiplexer, std::string browser_id, std::uint16_t port)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        multiplexer_(std::move(multiplexer)),
        browser_id_(std::move(browser_id)),
        port_(port) {}

  void start() {
    socket_.set_option(tcp::no_delay(true), ignored_);
    arm_timer(kHeadTimeout);
    read_more();
  }

 private:
  enum class State { head, opening, open, closing, done };

  struct Out {
    std::string header;
    std::string body;
  };

  void arm_timer(std::chrono::steady_clock::duration after) {
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->finish();
    });
  }

  void read_more() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (ec) {
        self->finish();
        return;
      }
      self->on_bytes(std::string_view(self->chunk_.data(), n));
    });
  }

  void on_bytes(std::string_view bytes) {
    switch (state_) {
      case State::head: {
        head_.append(bytes);
        auto parsed = parse_request_head(head_, kMaxRequestHead);
        if (!parsed) {
          respond(text_response(400, "Bad request: " + parsed.error()));
          return;
        }
        if (!*parsed) {
          read_more();
          return;
        }
        timer_.cancel();
        std::size_t end = head_.find("\r\n\r\n") + 4;
        reader_.feed(std::string_view(head_).substr(end));
        head_.clear();
        on_request(**parsed);
        return;
      }
      case State::open:
        reader_.feed(bytes);
        drain();
        if (state_ == State::open) read_more();
        return;
      case State::closing:
        read_more();  // the client's last bytes, until it closes
        return;
      case State::opening:
      case State::done:
        return;
    }
  }

  void on_request(const HttpRequest& request) {
    auto host = request.header("host");
    if (host && !loopback_host(*host)) {
      respond(text_response(403, "Host header is specified and is not an IP address or localhost."));
      return;
    }
    host_ = host ? std::string(*host) : "127.0.0.1:" + std::to_string(port_);
    if (request.method != "GET") {
      respond(text_response(405, "Only GET is served here.", "Allow: GET\r\n"));
      return;
    }
    auto length = request.header("content-length");
    if ((length && *length != "0") || request.header("transfer-encoding")) {
      respond(text_response(400, "A GET request carries no body."));
      return;
    }
    std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/json/version" || path == "/json/version/") {
      serve_version();
    } else if (path == "/json" || path == "/json/" || path == "/json/list" || path == "/json/list/") {
      serve_list();
    } else if (path.starts_with("/devtools/browser/")) {
      if (path.substr(std::strlen("/devtools/browser/")) != browser_id_) {
        respond(text_response(404, "No such browser."));
        return;
      }
      upgrade(request, {});
    } else if (path.starts_with("/devtools/page/") && path.size() > std::strlen("/devtools/page/")) {
      upgrade(request, path.substr(std::strlen("/devtools/page/")));
    } else {
      respond(text_response(404, "Unknown path."));
    }
  }

  std::string ws_url(std::string_view kind, std::string_view id) const {
    return "ws://" + host_ + "/devtools/" + std::string(kind) + "/" + std::string(id);
  }

  void serve_version() {
    state_ = State::opening;
    multiplexer_->browser_version([self = shared_from_this()](pavo::Result<json> version) {
      if (!version) {
        self->respond(text_response(500, version.error()));
        return;
      }
      self->respond(version_response(*version, self->ws_url("browser", self->browser_id_)));
    });
  }

  static std::string version_response(const json& version, const std::string& ws_url) try {
    json body{{"Browser", version.value("product", "")},
              {"Protocol-Version", version.value("protocolVersion", "1.3")},
              {"User-Agent", version.value("userAgent", "")},
              {"V8-Version", version.value("jsVersion", "")},
              {"WebKit-Version", "537.36 (" + version.value("revision", "") + ")"},
              {"webSocketDebuggerUrl", ws_url}};
    return http_response(200, "application/json; charset=UTF-8", body.dump(3) + "\n");
  } catch (const std::exception& error) {
    return text_response(500, std::string("the browser's version could not be read: ") + error.what());
  }

  void serve_list() {
    state_ = State::opening;
    multiplexer_->targets([self = shared_from_this()](pavo::Result<json> infos) {
      if (!infos) {
        self->respond(text_response(500, infos.error()));
        return;
      }
      self->respond(self->list_response(*infos));
    });
  }

  std::string list_response(const json& infos) const try {
      json list = json::array();
      for (const auto& info : infos) {
        std::string type = info.value("type", "");
        if (type == "browser" || type == "tab") continue;
        std::string id = info.value("targetId", "");
        list.push_back({{"description", ""},
                        {"id", id},
                        {"title", info.value("title", "")},
                        {"type", type},
                        {"url", info.value("url", "")},
                        {"webSocketDebuggerUrl", ws_url("page", id)}});
      }
      return http_response(200, "application/json; charset=UTF-8", list.dump(3) + "\n");
  } catch (const std::exception& error) {
    return text_response(500, std::string("the browser's targets could not be read: ") + error.what());
  }

  void upgrade(const HttpRequest& request, std::string target_id) {
    if (request.version != "HTTP/1.1" || !request.header_has_token("upgrade", "websocket") ||
        !request.header_has_token("connection", "upgrade")) {
      respond(text_response(400, "A WebSocket upgrade is expected here."));
      return;
    }
    if (request.header("sec-websocket-version") != std::optional<std::string_view>("13")) {
      respond(text_response(426, "Only WebSocket version 13 is spoken here.", "Sec-WebSocket-Version: 13\r\n"));
      return;
    }
    auto key = request.header("sec-websocket-key");
    if (!key || !valid_websocket_key(*key)) {
      respond(text_response(400, "Missing or malformed Sec-WebSocket-Key."));
      return;
    }
    // Web pages always name their origin; the tools this port is for never do.
    if (request.header("origin")) {
      respond(text_response(403, "Connections from web pages are refused."));
      return;
    }
    state_ = State::opening;
    std::string accept = websocket_accept(*key);
    std::weak_ptr<Connection> weak = weak_from_this();
    multiplexer_->open(
        target_id,
        [weak](std::string text) {
          if (auto self = weak.lock()) self->deliver(std::move(text));
        },
        [weak, io = socket_.get_executor()] {
          asio::post(io, [weak] {
            if (auto self = weak.lock()) self->go_away(kCloseGoingAway);
          });
        },
        [self = shared_from_this(), accept](std::optional<ClientId> client) {
          if (self->state_ != State::opening) {
            if (client) self->multiplexer_->close(*client);
            return;
          }
          if (!client) {
            self->respond(text_response(404, "No such target."));
            return;
          }
          self->client_ = client;
          self->state_ = State::open;
          self->queue({"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + accept + "\r\n\r\n", {}});
          for (auto& text : self->early_) self->queue({frame_header(Opcode::text, text.size()), std::move(text)});
          self->early_.clear();
          self->drain();
          if (self->state_ == State::open) self->read_more();
        });
  }

  void deliver(std::string text) {
    if (state_ == State::opening) {
      early_.push_back(std::move(text));
    } else if (state_ == State::open) {
      std::string header = frame_header(Opcode::text, text.size());
      queue({std::move(header), std::move(text)});
    }
  }

  void drain() {
    while (state_ == State::open) {
      FrameReader::Event event = reader_.next();
      switch (event.kind) {
        case FrameReader::Event::none:
          return;
        case FrameReader::Event::message:
          multiplexer_->receive(*client_, event.payload);
          break;
        case FrameReader::Event::ping:
          queue({frame_header(Opcode::pong, event.payload.size()), std::move(event.payload)});
          break;
        case FrameReader::Event::pong:
          break;
        case FrameReader::Event::close:
          go_away(event.code == 1005 ? std::optional<std::uint16_t>() : std::optional<std::uint16_t>(event.code));
          return;
        case FrameReader::Event::failed:
          go_away(event.code, event.code == kCloseTooBig ? "A message may be at most 32 MB" : "");
          return;
      }
    }
  }

  // Sends our close frame (empty when `code` is none) and ends the connection once it is out.
  void go_away(std::optional<std::uint16_t> code, std::string_view reason = {}) {
    if (state_ != State::open) {
      if (state_ == State::opening) finish();
      return;
    }
    state_ = State::closing;
    leave_client();
    std::string payload = code ? close_payload(*code, reason) : std::string();
    queue({frame_header(Opcode::close, payload.size()), std::move(payload)});
    close_after_write_ = true;
    arm_timer(kClosingTimeout);
  }

  void respond(std::string response) {
    if (state_ == State::done) return;
    state_ = State::closing;
    close_after_write_ = true;
    queue({std::move(response), {}});
  }

  void queue(Out out) {
    if (state_ == State::done) return;
    queued_ += out.header.size() + out.body.size();
    if (queued_ > kMaxQueued) {
      finish();
      return;
    }
    out_.push_back(std::move(out));
    if (!writing_) write_next();
  }

  void write_next() {
    if (out_.empty()) {
      writing_ = false;
      if (close_after_write_) {
        socket_.shutdown(tcp::socket::shutdown_send, ignored_);
        finish();
      }
      return;
    }
    writing_ = true;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out_.front().header), asio::buffer(out_.front().body)};
    asio::async_write(socket_, buffers, [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (ec) {
        self->finish();
        return;
      }
      self->queued_ -= std::min(self->queued_, n);
      self->out_.pop_front();
      self->write_next();
    });
  }

  void leave_client() {
    if (client_) {
      multiplexer_->close(*client_);
      client_.reset();
    }
  }

  void finish() {
    if (state_ == State::done) return;
    state_ = State::done;
    leave_client();
    timer_.cancel();
    out_.clear();
    socket_.close(ignored_);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Multiplexer> multiplexer_;
  std::string browser_id_;
  std::uint16_t port_;
  std::string host_;
  State state_ = State::head;
  std::array<char, 1 << 16> chunk_{};
  std::string head_;
  FrameReader reader_{kMaxMessage};
  std::optional<ClientId> client_;
  std::vector<std::string> early_;
  std::deque<Out> out_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool close_after_write_ = false;
  std::error_code ignored_;
};

}  // namespace

pavo::Result<std::optional<std::uint16_t>> parse_debugging_port(std::string_view value) {
  if (value.empty()) return std::optional<std::uint16_t>();
  unsigned long port = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || port > 65535) {
      port = 65536;
      break;
    }
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535)
    return pavo::fail("PAVO_REMOTE_DEBUGGING_PORT must be a port number from 1 to 65535, or 0 to turn remote debugging off");
  if (port == 0) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
}

pavo::Result<std::optional<pavo::UniqueFd>> listen_on_debugging_port(std::uint16_t port, std::string& warning) {
  const std::string where = "127.0.0.1:" + std::to_string(port);
  pavo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return pavo::fail("Cannot open the remote-debugging port " + where + ": " + std::strerror(errno));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (error != EADDRINUSE)
      return pavo::fail("Cannot listen on the remote-debugging port " + where + ": " + std::strerror(error));
    auto owner = listener_uid(port);
    if (owner && *owner == ::geteuid()) {
      warning = "the remote-debugging port " + where +
                " is in use by another program of this user; remote debugging is off for this window";
      return std::optional<pavo::UniqueFd>();
    }
    std::string who = owner ? "a program of another user (uid " + std::to_string(*owner) + ")" : "another program";
    return pavo::fail("The remote-debugging port " + where + " is already taken by " + who +
                      "; set PAVO_REMOTE_DEBUGGING_PORT to a free port, or to 0 to turn remote debugging off");
  }
  if (::listen(fd.get(), kListenBacklog) != 0)
    return pavo::fail("Cannot listen on the remote-debugging port " + where + ": " + std::strerror(errno));
  return std::optional<pavo::UniqueFd>(std::move(fd));
}

Server::Server(asio::io_context& io, pavo::UniqueFd listener, std::shared_ptr<Multiplexer> multiplexer, uid_t owner)
    : io_(io), acceptor_(io), multiplexer_(std::move(multiplexer)), owner_(owner), browser_id_(random_id()) {
  std::error_code ec;
  acceptor_.assign(tcp::v4(), listener.release(), ec);
  // Connections are taken off the queue until it is empty: an accept must never wait.
  if (!ec) acceptor_.non_blocking(true, ec);
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
}

void Server::start() {
  if (!acceptor_.is_open()) return;
  multiplexer_->start();
  accept_next();
}

void Server::stop() {
  std::error_code ignored;
  acceptor_.close(ignored);
  // Look-ups take a moment; one still queued behind long work on the pool does not hold up the end.
  std::unique_lock lock(lookups_->mutex);
  lookups_->stopped = true;
  lookups_->done.wait_for(lock, std::chrono::seconds(2), [this] { return lookups_->running == 0; });
}

void Server::report_refusal(std::optional<uid_t> uid) {
  // One line a second at most, however fast someone knocks.
  auto now = std::chrono::steady_clock::now();
  if (last_report_ && now - *last_report_ < std::chrono::seconds(1)) return;
  last_report_ = now;
  std::string who = uid ? "uid " + std::to_string(*uid) : std::string("an owner that could not be found");
  std::fprintf(stderr, "PAVO Mail refused a remote-debugging connection from %s\n", who.c_str());
}

void Server::accept_next() {
  acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    self->accept_queued();
  });
}

void Server::accept_queued() {
  if (!acceptor_.is_open()) return;
  std::size_t room = 0;
  {
    std::lock_guard lock(lookups_->mutex);
    room = kMaxOwnerChecks - std::min(kMaxOwnerChecks, lookups_->checking);
  }
  if (room == 0) {
    accept_held_ = true;  // taken up again when checked connections come back
    return;
  }
  // Taking a connection off the queue is all the event loop does for it; its owner is looked up
  // on the blocking pool. Nothing waits between refusals, so another user's connections cannot
  // keep the queue full: ours find room in it and are taken within a turn or two.
  std::vector<pavo::UniqueFd> batch;
  bool queue_empty = false;
  bool failed = false;
  while (batch.size() < std::min(kAcceptBatch, room)) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      batch.emplace_back(fd);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      queue_empty = true;
      break;
    } else if (errno != EINTR && errno != ECONNABORTED) {
      failed = true;
      break;
    }
  }
  if (!batch.empty()) check_owners(std::move(batch));
  if (failed) {
    // Out of descriptors, say: try again a little later rather than spin.
    pause_then_accept(std::chrono::milliseconds(100));
  } else if (queue_empty) {
    accept_next();
  } else {
    // More are queued: the loop's other work goes first, then the next batch.
    asio::post(io_, [self = shared_from_this()] { self->accept_queued(); });
  }
}

void Server::check_owners(std::vector<pavo::UniqueFd> batch) {
  // The owners are looked up on the blocking pool, so however many sockets the machine holds and
  // however fast others connect, the event loop only takes connections off the queue. A few
  // checkers take what waits, in the order it came; another user's connections are closed there
  // at once, before a byte is read or written.
  std::lock_guard lock(lookups_->mutex);
  lookups_->checking += batch.size();
  for (auto& fd : batch) lookups_->waiting.push_back(std::move(fd));
  if (lookups_->running >= kOwnerCheckers) return;
  ++lookups_->running;
  asio::post(pavo::runtime::blocking(), [self = shared_from_this()]() mutable { check_waiting(std::move(self)); });
}

void Server::check_waiting(std::shared_ptr<Server> self) {
  const std::shared_ptr<Lookups> lookups = self->lookups_;
  for (;;) {
    std::vector<pavo::UniqueFd> chunk;
    {
      std::lock_guard lock(lookups->mutex);
      if (lookups->stopped) lookups->waiting.clear();
      if (lookups->waiting.empty()) {
        // The server belongs to the event loop: let go of it before `stop` returns.
        self.reset();
        --lookups->running;
        lookups->done.notify_all();
        return;
      }
      while (!lookups->waiting.empty() && chunk.size() < kOwnerCheckChunk) {
        chunk.push_back(std::move(lookups->waiting.front()));
        lookups->waiting.pop_front();
      }
    }
    std::vector<pavo::UniqueFd> ours;
    std::size_t refused = 0;
    std::optional<uid_t> refused_uid;
    for (auto& fd : chunk) {
      // A connection whose far end has already closed without sending a byte has nothing to be
      // answered: it is let go without asking the kernel for its owner (a flood's connections
      // mostly are such by the time they are taken, and the look-up is what costs).
      char byte = 0;
      if (::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        fd.reset();
        ++refused;
        continue;
      }
      std::optional<uid_t> uid = peer_uid_of(fd.get());
      if (uid && *uid == self->owner_) {
        ours.push_back(std::move(fd));
      } else {
        fd.reset();
        if (refused++ == 0 || !refused_uid) refused_uid = uid;
      }
    }
    std::lock_guard lock(lookups->mutex);
    lookups->checking -= std::min(lookups->checking, chunk.size());
    if (!lookups->stopped) {
      asio::post(self->io_, [self, ours = std::move(ours), refused, refused_uid]() mutable {
        self->owners_checked(std::move(ours), refused, refused_uid);
      });
    }
  }
}

void Server::owners_checked(std::vector<pavo::UniqueFd> ours, std::size_t refused, std::optional<uid_t> refused_uid) {
  if (!acceptor_.is_open()) return;
  for (auto& fd : ours) {
    tcp::socket socket(io_);
    std::error_code ec;
    socket.assign(tcp::v4(), fd.get(), ec);
    if (ec) continue;  // closed with `fd`
    [[maybe_unused]] int owned_by_socket = fd.release();
    std::make_shared<Connection>(std::move(socket), multiplexer_, browser_id_, port_)->start();
  }
  if (refused > 0) report_refusal(refused_uid);
  if (std::exchange(accept_held_, false)) accept_queued();
}

void Server::pause_then_accept(std::chrono::milliseconds pause) {
  auto timer = std::make_shared<asio::steady_timer>(io_, pause);
  timer->async_wait([self = shared_from_this(), timer](std::error_code) {
    if (self->acceptor_.is_open()) self->accept_queued();
  });
}

}  // namespace window_shell::devtools_proxy

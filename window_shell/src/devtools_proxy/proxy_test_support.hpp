#pragma once
// Test pieces for the remote-debugging port: a scripted browser on the far end of a debugging
// pipe, and a small blocking WebSocket client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devtools.hpp"
#include "devtools_proxy/server.hpp"
#include "devtools_proxy/websocket.hpp"
#include "pavo/unique_fd.hpp"

namespace window_shell::devtools_proxy::testing {

using nlohmann::json;

// Answers the shell's end of a debugging pipe the way the browser does, for the few commands
// the port uses, and notes every message it got. Sessions are named B1, B2 (browser), P1 (page
// targets), C1 (auto-attached); the shell's own session is "SHELL".
class FakeBrowser {
 public:
  FakeBrowser() {
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    shell_reads_.reset(from[0]);
    writes_.reset(from[1]);
    reads_.reset(to[0]);
    shell_writes_.reset(to[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBrowser() {
    writes_.reset();
    if (thread_.joinable()) thread_.join();
  }
  pavo::UniqueFd take_shell_writes() { return std::move(shell_writes_); }
  pavo::UniqueFd take_shell_reads() { return std::move(shell_reads_); }

  void emit(json message) {
    std::string text = message.dump();
    text.push_back('\0');
    std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(writes_.get(), text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Answers of a shape the browser never gives, to show they cannot hurt the port.
  std::atomic<bool> odd_answers{false};

  std::vector<json> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(reads_.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nul; (nul = buffer.find('\0')) != std::string::npos;) {
        json message = json::parse(buffer.substr(0, nul));
        buffer.erase(0, nul + 1);
        {
          std::lock_guard lock(mutex_);
          received_.push_back(message);
        }
        answer(message);
      }
    }
  }

  void answer(const json& message) {
    const std::string method = message["method"];
    const std::string session = message.value("sessionId", "");
    json reply{{"id", message["id"]}, {"result", json::object()}};
    if (!session.empty()) reply["sessionId"] = session;
    const json& params = message["params"];
    auto on = [&](json event) {
      if (!session.empty()) event["sessionId"] = session;
      emit(std::move(event));
    };
    if (method == "Target.attachToBrowserTarget") {
      std::string id = "B" + std::to_string(++browsers_);
      json event{{"method", "Target.attachedToTarget"},
                 {"params", {{"sessionId", id}, {"targetInfo", {{"targetId", "browser-" + id}, {"type", "browser"}}}}}};
      on(event);
      reply["result"] = {{"sessionId", id}};
    } else if (method == "Target.attachToTarget") {
      if (params.value("targetId", "") == "PAGE")
        reply["result"] = {{"sessionId", "P" + std::to_string(++pages_)}};
      else
        reply = {{"id", message["id"]}, {"error", {{"code", -32602}, {"message", "No target with given id found"}}}};
    } else if (method == "Target.setAutoAttach") {
      std::string id = "C" + std::to_string(++children_);
      on({{"method", "Target.attachedToTarget"},
          {"params", {{"sessionId", id}, {"targetInfo", {{"targetId", "PAGE"}, {"type", "page"}}}}}});
    } else if (method == "Target.detachFromTarget") {
      emit({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", params["sessionId"]}}}});
    } else if (odd_answers && method == "Target.getTargets") {
      reply["result"] = {{"targetInfos", {1, "x"}}};
    } else if (odd_answers && method == "Browser.getVersion") {
      reply["result"] = {{"product", 5}};
    } else if (method == "Target.getTargets") {
      reply["result"] = {{"targetInfos",
                          {{{"targetId", "PAGE"}, {"type", "page"}, {"title", "PAVO Mail"}, {"url", "http://pavo.localhost/index.html"}},
                           {{"targetId", "X"}, {"type", "browser"}}}}};
    } else if (method == "Browser.getVersion") {
      reply["result"] = {{"protocolVersion", "1.3"}, {"product", "Chrome/1.2.3"}, {"revision", "@abc"},
                         {"userAgent", "UA"}, {"jsVersion", "9.9"}};
    } else if (method == "Runtime.evaluate") {
      // Says where it ran, first as an event of that session and then as the answer.
      on({{"method", "Runtime.consoleAPICalled"}, {"params", {{"ran", session}}}});
      reply["result"] = {{"result", {{"type", "string"}, {"value", session}}}};
    }
    emit(reply);
  }

  pavo::UniqueFd reads_, writes_, shell_reads_, shell_writes_;
  std::thread thread_;
  std::mutex mutex_, write_mutex_;
  std::vector<json> received_;
  int browsers_ = 0, pages_ = 0, children_ = 0;
};

// The shell side: a DevTools client on the fake pipe, the multiplexer and the port, all on
// one event loop thread; the shell's own events are noted.
class PortFixture {
 public:
  PortFixture() {
    // As in the application: a peer that has gone (the scripted browser's pipe, a client's
    // socket) is an error on the write, not a signal that ends the process.
    ::signal(SIGPIPE, SIG_IGN);
    devtools_ = std::make_shared<DevTools>(io_, browser_.take_shell_writes(), browser_.take_shell_reads());
    devtools_->start(
        [this](const std::string& method, const json& params, const std::string& session) {
          std::lock_guard lock(mutex_);
          shell_events_.push_back({{"method", method}, {"params", params}, {"sessionId", session}});
        },
        [] {});
    std::string warning;
    auto listener = listen_on_debugging_port(0, warning);
    EXPECT_TRUE(listener && *listener);
    server_ = std::make_shared<Server>(io_, std::move(**listener), std::make_shared<Multiplexer>(devtools_), ::geteuid());
    server_->start();
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
  }
  ~PortFixture() {
    io_.stop();
    thread_.join();
    // As the application does once its loop has ended: owner look-ups still running let go.
    server_->stop();
  }
  std::uint16_t port() const { return server_->port(); }
  const std::string& browser_id() const { return server_->browser_id(); }
  FakeBrowser& browser() { return browser_; }
  asio::io_context& io() { return io_; }
  std::vector<json> shell_events() {
    std::lock_guard lock(mutex_);
    return shell_events_;
  }
  // Sends a command as the shell does and waits for its answer.
  json shell_send(const std::string& method, const std::string& session) {
    auto done = std::make_shared<std::promise<json>>();
    auto future = done->get_future();
    asio::post(io_, [this, method, session, done] {
      devtools_->send(method, json::object(), session, [done](const json& answer) { done->set_value(answer); });
    });
    return future.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? future.get() : json();
  }

 private:
  FakeBrowser browser_;
  asio::io_context io_;
  std::shared_ptr<DevTools> devtools_;
  std::shared_ptr<Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<json> shell_events_;
};

// A TCP connection to 127.0.0.1:port with blocking reads that give up after a while.
class Socket {
 public:
  explicit Socket(std::uint16_t port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Up to `want` more bytes (fewer at end of stream or after `ms` of silence).
  std::string read(std::size_t want, int ms = 5000) {
    std::string out;
    while (out.size() < want) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      char buffer[65536];
      ssize_t n = ::recv(fd_.get(), buffer, std::min(sizeof buffer, want - out.size()), 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  std::string read_all(int ms = 5000) { return read(1 << 24, ms); }
  bool eof() const { return eof_; }

 private:
  pavo::UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
};

inline std::string http_get(std::uint16_t port, const std::string& path, const std::string& extra = {}) {
  Socket socket(port);
  socket.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n");
  return socket.read_all();
}

// A WebSocket client speaking frames by hand.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& path, const std::string& extra = {}) : socket_(port) {
    socket_.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n");
    while (response_.find("\r\n\r\n") == std::string::npos) {
      std::string more = socket_.read(1);
      if (more.empty()) break;
      response_ += more;
    }
  }
  const std::string& response() const { return response_; }
  bool upgraded() const { return response_.starts_with("HTTP/1.1 101 "); }

  void send_frame(std::uint8_t first, std::string_view payload) {
    std::string frame(1, static_cast<char>(first));
    if (payload.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(payload.size() >> 8));
      frame.push_back(static_cast<char>(payload.size() & 0xFF));
    } else {
      frame.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
    }
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    socket_.send(frame);
  }
  void send(const json& message) { send_frame(0x81, message.dump()); }
  void send_raw(std::string_view bytes) { socket_.send(bytes); }

  struct Frame {
    int opcode = -1;  // -1: nothing came
    std::string payload;
  };
  Frame next_frame(int ms = 5000) {
    std::string head = socket_.read(2, ms);
    if (head.size() < 2) return {};
    Frame frame;
    frame.opcode = static_cast<unsigned char>(head[0]) & 0x0F;
    std::uint64_t size = static_cast<unsigned char>(head[1]) & 0x7F;
    if (size == 126) {
      std::string more = socket_.read(2);
      size = (std::uint64_t{static_cast<unsigned char>(more[0])} << 8) | static_cast<unsigned char>(more[1]);
    } else if (size == 127) {
      std::string more = socket_.read(8);
      size = 0;
      for (char c : more) size = (size << 8) | static_cast<unsigned char>(c);
    }
    frame.payload = socket_.read(static_cast<std::size_t>(size));
    return frame;
  }
  // The next text message, parsed; null when none came.
  json next(int ms = 5000) {
    Frame frame = next_frame(ms);
    if (frame.opcode != 1) return nullptr;
    return json::parse(frame.payload);
  }
  // Messages until the answer with `id`.
  json answer_to(int id, std::vector<json>* events = nullptr) {
    for (;;) {
      json message = next();
      if (message.is_null()) return nullptr;
      if (message.contains("id") && message["id"] == id) return message;
      if (events) events->push_back(message);
    }
  }
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::string response_;
};

}  // namespace window_shell::devtools_proxy::testing

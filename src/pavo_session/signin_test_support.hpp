#pragma once
// Test fixtures of the sign-in: a small identity service on 127.0.0.1 whose answers a test sets
// per path and which records every request, and a browser that follows a redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web_url.hpp"

namespace pavo_session::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string head;
  std::string body;
};
struct Answer {
  int status = 200;
  std::string body;
};

class FakeIdentityService {
 public:
  FakeIdentityService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    answer("/oauth2/register", {201, R"({"client_id":"client-1","client_id_issued_at":1})"});
    answer("/oauth2/token", {200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600,"token_type":"Bearer"})"});
    answer("/userinfo", {200, R"({"sub":"user-1","email":"u@example.com","name":"","preferred_username":"uu"})"});
    thread_ = std::thread([this] { run(); });
  }
  ~FakeIdentityService() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  FakeIdentityService(const FakeIdentityService&) = delete;

  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::vector<SeenRequest> requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& r : seen_)
      if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve(c);
    }
  }
  void serve(int c) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      data.append(buf, n);
    }
    SeenRequest r;
    r.head = data.substr(0, head_end);
    r.method = r.head.substr(0, r.head.find(' '));
    r.target = r.head.substr(r.method.size() + 1, r.head.find(' ', r.method.size() + 1) - r.method.size() - 1);
    std::size_t length = 0;
    if (auto at = r.head.find("Content-Length: "); at != std::string::npos) length = std::stoul(r.head.substr(at + 16));
    r.body = data.substr(head_end + 4);
    while (r.body.size() < length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, n);
    }
    Answer a{404, "{}"};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(r);
      if (auto it = answers_.find(r.target.substr(0, r.target.find('?'))); it != answers_.end()) a = it->second;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " Whatever\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

// Plays the user's browser for an authorization URL: sends GET to its redirect URI with the
// given query (the URL's state appended) and returns the listener's whole answer.
inline std::string follow_redirect(const std::string& authorization_url, const std::string& query) {
  auto url = parse_web_url(authorization_url);
  std::string redirect, state;
  for (auto& [k, v] : parse_form(url->query.value_or(""))) {
    if (k == "redirect_uri") redirect = v;
    if (k == "state") state = v;
  }
  auto target = parse_web_url(redirect);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*target->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string request = "GET " + target->path + "?" + query + "&state=" + state + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

}  // namespace pavo_session::testing

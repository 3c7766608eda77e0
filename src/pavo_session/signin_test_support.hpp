#pragma once
// Test fixture of the sign-in: the user's browser, which loads the authorization page of the
// sandbox identity service and follows its redirect to the loopback listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "http.hpp"
#include "web_url.hpp"

namespace pavo_session::testing {

// The listener's whole answer to the redirect, or "" when the redirect could not be delivered.
inline std::string browse(const std::string& authorization_url) {
  pavo_local_session::http::Request request;
  request.url = authorization_url;
  request.bypass_proxy = true;
  auto page = pavo_local_session::http::send(request);
  if (!page || page->status != 302 || !page->header("location")) return "";
  auto target = parse_web_url(*page->header("location"));
  if (!target || !target->port) return "";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*target->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string get = "GET " + target->path + "?" + target->query.value_or("") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

}  // namespace pavo_session::testing

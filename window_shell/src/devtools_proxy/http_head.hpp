#pragma once
// The head of an HTTP/1.x request, read strictly: CRLF line ends, a token method, an origin-form
// target, token header names, no folded lines, at most one Host.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavo/result.hpp"

namespace window_shell::devtools_proxy {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed

  // The first header of this (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
  // True when the header's comma-separated list holds `token` (case-insensitive).
  bool header_has_token(std::string_view name, std::string_view token) const;
};

// The request whose head `bytes` begins with; none while the head is incomplete. A head longer
// than `limit` bytes, or one that breaks the rules above, is an error.
[[nodiscard]] pavo::Result<std::optional<HttpRequest>> parse_request_head(std::string_view bytes, std::size_t limit);

// True for a Host header that names this machine's loopback by address or as "localhost",
// with or without a port: what a local tool sends, and what a web page reaching us through a
// name of its own (DNS rebinding) cannot.
bool loopback_host(std::string_view host);

}  // namespace window_shell::devtools_proxy

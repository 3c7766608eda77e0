#include "devtools_proxy/http_head.hpp"

#include <algorithm>
#include <cctype>

#include "http_text.hpp"

namespace window_shell::devtools_proxy {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool visible_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

bool digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

bool HttpRequest::header_has_token(std::string_view name, std::string_view token) const {
  for (const auto& [key, value] : headers)
    if (key == name && lists_token(value, token)) return true;
  return false;
}

pavo::Result<std::optional<HttpRequest>> parse_request_head(std::string_view bytes, std::size_t limit) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (bytes.size() > limit) return pavo::fail("request head too large");
    return std::optional<HttpRequest>();
  }
  if (end + 4 > limit) return pavo::fail("request head too large");
  std::string_view head = bytes.substr(0, end + 2);
  HttpRequest request;
  bool first = true;
  bool host_seen = false;
  while (!head.empty()) {
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos)
      return pavo::fail("bare line break");
    if (first) {
      first = false;
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return pavo::fail("malformed request line");
      request.method = line.substr(0, sp1);
      request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      request.version = line.substr(sp2 + 1);
      if (!http_token(request.method)) return pavo::fail("malformed method");
      if (request.target.empty() || request.target.front() != '/' ||
          std::any_of(request.target.begin(), request.target.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }))
        return pavo::fail("malformed target");
      if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return pavo::fail("unsupported version");
      continue;
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return pavo::fail("folded or empty header line");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return pavo::fail("header without a colon");
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!http_token(name)) return pavo::fail("malformed header name");
    if (!visible_value(value)) return pavo::fail("malformed header value");
    std::string key = lower(name);
    if (key == "host") {
      if (host_seen) return pavo::fail("more than one Host");
      host_seen = true;
    }
    request.headers.emplace_back(std::move(key), std::string(value));
  }
  return std::optional<HttpRequest>(std::move(request));
}

bool loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with("[")) {
    std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !digits(rest.substr(1)))) return false;
    return name.substr(1, close - 1) == "::1";
  }
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!digits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (lower(name) == "localhost") return true;
  // 127.0.0.0/8 in dotted form.
  int parts = 0;
  std::string_view rest = name;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 3 || !digits(part) || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace window_shell::devtools_proxy

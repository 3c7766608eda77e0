#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

#include "watched_connect.hpp"

namespace pavo_local_session::http {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  Response* response;
  bool head_done = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    sink->head_done = true;
  } else if (line.starts_with("HTTP/")) {
    sink->response->headers.clear();  // a fresh head (e.g. after "100 Continue")
    sink->head_done = false;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    sink->response->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Sink*>(user)->response->body.append(data, size * count);
  return size * count;
}

// libcurl's call once a connection stands and before the request goes out.
int on_connected(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
  const auto& admit = *static_cast<const decltype(Request::admit)*>(user);
  return admit(server_ip ? server_ip : "", server_port, local_ip ? local_ip : "", local_port) ? CURL_PREREQFUNC_OK
                                                                                                  : CURL_PREREQFUNC_ABORT;
}

// A connection that this client makes itself, for a request that judges slow attempts.
struct Attempt {
  const Request* request;
  std::chrono::steady_clock::time_point deadline;  // of the whole connect phase
  bool timed_out = false;
  bool refused = false;
};

// libcurl's call instead of socket(2): the connection is made here, and libcurl is told below
// that it already stands. CURL_SOCKET_BAD fails it (libcurl tries another address, if any).
curl_socket_t open_connected(void* user, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto& attempt = *static_cast<Attempt*>(user);
  const auto far_end = window_shell::numeric_endpoint(&address->addr);
  if (!far_end) return CURL_SOCKET_BAD;
  const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(attempt.deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  const auto& check = attempt.request->admit_attempt;
  auto fd = window_shell::connect_watched(&address->addr, address->addrlen, left,
                                          [&check, &far_end](int socket) { return check(socket, far_end->ip, far_end->port); });
  if (!fd) {
    if (errno == ETIMEDOUT) attempt.timed_out = true;
    if (errno == ECONNABORTED) attempt.refused = true;
    return CURL_SOCKET_BAD;
  }
  return fd.release();
}

int already_connected(void* /*user*/, curl_socket_t /*fd*/, curlsocktype /*purpose*/) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::expected<Response, Error> send(const Request& request) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Error{ErrorKind::client, false, "curl_easy_init failed"});
  CURL* c = curl.get();

  Response response;
  Sink sink{&response};
  Attempt attempt{&request, std::chrono::steady_clock::now() + request.connect_timeout};
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) return std::unexpected(Error{ErrorKind::other, false, "out of memory"});
    header_list.release();
    header_list.reset(next);
  }
  // libcurl adds "Expect: 100-continue" to larger bodies; no server of ours wants it.
  header_list.reset(curl_slist_append(header_list.release(), "Expect:"));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.bypass_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (request.admit) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &request.admit);
    if (request.admit_attempt) {
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_connected);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &attempt);
      curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, already_connected);
    }
  }

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    Error error;
    error.head_received = sink.head_done;
    if (error.head_received) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &error.status);
    error.message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        error.kind = ErrorKind::connect;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        error.kind = ErrorKind::timeout;
        break;
      default:
        error.kind = ErrorKind::other;
    }
    // A connection made here: libcurl reports any failure of it as one to connect.
    if (attempt.timed_out) {
      error.kind = ErrorKind::timeout;
      error.message = "Connection timed out after " + std::to_string(request.connect_timeout.count()) + " milliseconds";
    } else if (attempt.refused) {
      error.kind = ErrorKind::other;
    }
    return std::unexpected(std::move(error));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

bool loopback_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return false;
  std::string host(raw);
  curl_free(raw);
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]") return true;
  // 127.x.y.z in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

std::string form_encode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char ch : value) {
    if (std::isalnum(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 0xF];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace pavo_local_session::http

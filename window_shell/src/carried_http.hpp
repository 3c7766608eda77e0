#pragma once
// One HTTP/1.1 exchange on a connected, blocking TCP socket: the request the page made, written
// by the shell, and the answer read back whole.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace window_shell {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CarriedRequest {
  std::string method;
  std::string target;  // the path and query: "/v1/messages?folder=INBOX"
  HeaderList headers;  // as the page's request has them; the shell sets Host, Connection and Content-Length
  std::string body;
};

struct CarriedAnswer {
  int status = 0;
  HeaderList headers;  // without the connection's own headers (Connection, Transfer-Encoding, ...)
  std::string body;    // whole, de-chunked
  bool keep_alive = false;  // the connection may carry another request
};

// The largest answer body that is handed back to the page.
inline constexpr std::size_t kMaxCarriedBody = 64u << 20;

// The page's request as the browser reports it paused (Fetch.requestPaused's `request`) for an
// origin of `origin_size` characters; an error when it cannot be carried as it is (a body the
// browser does not hand over, a header that would split the request).
std::expected<CarriedRequest, std::string> carried_request_from(const nlohmann::json& request, std::size_t origin_size);

// The request's bytes for the server `host` ("127.0.0.1:9854", "[::1]:9900").
std::string request_bytes(const CarriedRequest& request, std::string_view host);

// What became of writing a request.
enum class WriteOutcome {
  written,
  closed_before_any_byte,  // the far end had closed the connection: nothing of it went out
  failed,                  // the connection broke once bytes were out (or the time ran out)
};

// Writes `bytes` on `fd`, waiting at most `quiet` for the socket to take more.
WriteOutcome write_all(int fd, std::string_view bytes, std::chrono::milliseconds quiet);

// Why no answer could be read.
struct AnswerFailure {
  std::string words;
  // The server reset the connection before a byte of any answer came: it closed the connection
  // with the request still unread (a server that read the request and then closed would have
  // ended the connection in order).
  bool reset_unanswered = false;
};

// Reads one answer to a request of `method` from `fd`; each wait for more bytes lasts at most
// `quiet`. Interim (1xx) answers are passed over.
std::expected<CarriedAnswer, AnswerFailure> read_answer(int fd, std::string_view method, std::chrono::milliseconds quiet);

}  // namespace window_shell

/*
 * Builds an HTTP/1.1 request from the browser's report of a paused request, writes it to a socket
 * and reads back one whole answer. The Reader buffers socket bytes and gives any single wait for
 * data at most `quiet`. read_answer_from reads status and header lines through it, skips interim
 * 1xx answers, and then finds the end of the body in one of four ways: no body, chunked,
 * Content-Length, or end of stream. It then decides whether the connection may carry another
 * request. Connection-level headers are dropped from the page's request and removed from the
 * answer.
 */
#include "carried_http.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "http_text.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

// Headers that belong to one connection, not to the request or answer it carries; the shell
// writes its own where it needs them.
bool connection_header(std::string_view name) {
  // Names are compared without case, so "content-length" from the page is dropped just as
  // "Content-Length" is. Accept-Encoding is in this list too, so a carried request never asks for
  // a content coding.
  for (std::string_view own : {"Host", "Connection", "Keep-Alive", "Content-Length", "Transfer-Encoding", "TE", "Trailer",
                               "Upgrade", "Expect", "Proxy-Connection", "Accept-Encoding"})
    if (same_ignoring_case(name, own)) return true;
  return false;
}

// A NUL counts as a break as well. Any of these characters in a header value or in the target
// would let the text end one line and start another.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n", 0) != std::string_view::npos || text.find('\0') != std::string_view::npos; }

// Decodes standard base64 ('+' and '/') after stripping trailing '=' padding. Any other character
// gives nullopt, including an inner '=' or whitespace. Empty input yields an empty string, not an
// error.
std::optional<std::string> base64_decode(std::string_view text) {
  // The table is built once: each byte maps to its 6-bit value, or to -1 when it is not in the
  // alphabet.
  static constexpr std::array<int, 256> kValue = [] {
    std::array<int, 256> v{};
    v.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return v;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // bits gathers up to four 6-bit groups (24 bits), and each full set of four yields three bytes.
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int value = kValue[c];
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    // For example, "TWFu" has the values 19, 22, 5 and 46, so bits becomes 0x4D616E, which yields
    // the bytes 'M', 'a', 'n'.
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // One leftover character holds only 6 bits, which is not a whole byte, so the text is refused.
  // Two leftovers (12 bits) give one byte from the top 8 bits. Three leftovers (18 bits) give two
  // bytes from the top 16 bits; the remaining low bits are padding.
  if (count == 1) return std::nullopt;
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Reads from a blocking socket, each wait for bytes lasting at most `quiet`.
class Reader {
 public:
  // fd is not owned: the Reader never closes it. start_ marks the first unread byte in buffer_.
  Reader(int fd, std::chrono::milliseconds quiet) : fd_(fd), quiet_(quiet) {}

  // Reads more into the buffer: false at the end of stream; an error when the connection broke.
  std::expected<bool, std::string> more() {
    // Waiting for readability before recv makes a silent server end in an error after `quiet`
    // rather than block forever. EINTR restarts the wait with the full `quiet` again.
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(quiet_.count()));
    while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::unexpected("no answer within " + std::to_string(quiet_.count() / 1000) + " s");
    if (ready < 0) return std::unexpected(std::string("poll: ") + std::strerror(errno));
    // Each call reads up to 64 KiB, and whatever arrives is appended, so one call may bring bytes
    // beyond the current answer.
    char chunk[64 * 1024];
    ssize_t n;
    do n = ::recv(fd_, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      // Only a reset that comes before any byte at all is marked unanswered. received_ counts over
      // the Reader's whole life, so it includes bytes of interim answers.
      reset_unanswered_ = errno == ECONNRESET && received_ == 0;
      return std::unexpected(std::string("the connection broke: ") + std::strerror(errno));
    }
    // recv returning 0 is the far end's orderly close.
    if (n == 0) return false;
    received_ += static_cast<std::size_t>(n);
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // The next line (without CRLF), reading as needed; at most `limit` bytes.
  std::expected<std::string, std::string> line(std::size_t limit) {
    for (;;) {
      // The search starts at start_, so lines already consumed are not seen again. The returned
      // line excludes the CRLF, and start_ moves past it.
      if (auto end = buffer_.find("\r\n", start_); end != std::string::npos) {
        std::string out = buffer_.substr(start_, end - start_);
        start_ = end + 2;
        return out;
      }
      // The limit counts every unread byte, not only this line's, and applies only while no CRLF
      // has been found in them.
      if (buffer_.size() - start_ > limit) return std::unexpected(std::string("an answer line is too long"));
      auto got = more();
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(std::string("the connection closed before the answer was complete"));
    }
  }

  // Exactly `count` more bytes appended to `out`.
  std::expected<void, std::string> take(std::size_t count, std::string& out) {
    // Compacting before each read drops consumed bytes, so the buffer keeps only the unread part
    // plus new data.
    while (buffer_.size() - start_ < count) {
      compact();
      auto got = more();
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(std::string("the connection closed before the answer was complete"));
    }
    out.append(buffer_, start_, count);
    start_ += count;
    return {};
  }

  // Everything up to the end of stream appended to `out`, at most `limit` bytes.
  std::expected<void, std::string> rest(std::string& out, std::size_t limit) {
    for (;;) {
      // Everything unread moves to out and the buffer is emptied, so leftover() is false
      // afterwards.
      out.append(buffer_, start_);
      buffer_.clear();
      start_ = 0;
      // The limit is checked after appending, so out can pass it by up to one read before the
      // error is returned.
      if (out.size() > limit) return std::unexpected(std::string("the answer is too large"));
      auto got = more();
      if (!got) return std::unexpected(got.error());
      if (!*got) return {};
    }
  }

  // True when bytes beyond the answer arrived (nothing else may come on a kept connection).
  bool leftover() const { return start_ < buffer_.size(); }
  // The connection was reset before a single byte came.
  bool reset_unanswered() const { return reset_unanswered_; }

 private:
  void compact() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
  }
  int fd_;
  std::chrono::milliseconds quiet_;
  std::string buffer_;
  // Index of the first unread byte in buffer_; bytes before it are consumed and are dropped only
  // by compact().
  std::size_t start_ = 0;
  std::size_t received_ = 0;
  bool reset_unanswered_ = false;
};

// Cap for status, header, chunk-size and trailer lines.
constexpr std::size_t kMaxLine = 16 * 1024;
constexpr std::size_t kMaxHeaders = 200;

// Accepts plain base-10 only: a sign, blanks or trailing text give nullopt. from_chars also fails
// when the value overflows size_t.
std::optional<std::size_t> decimal(std::string_view text) {
  std::size_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Each chunk is a hex size line, the bytes, and then an empty line. Extensions after ';' are
// ignored. A zero size ends the chunks, after which trailer lines are read and thrown away.
std::expected<void, std::string> read_chunked(Reader& reader, std::string& body) {
  for (;;) {
    auto size_line = reader.line(kMaxLine);
    if (!size_line) return std::unexpected(size_line.error());
    // For "3;x=y" the size text is "3"; for "A" the size is 10.
    std::string_view size_text = trim_blanks(std::string_view(*size_line).substr(0, size_line->find(';')));
    std::size_t size = 0;
    auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || error != std::errc() || end != size_text.data() + size_text.size())
      return std::unexpected(std::string("a chunk size cannot be read"));
    if (size == 0) break;
    // The room left is kMaxCarriedBody minus what body already holds; min keeps that subtraction
    // from wrapping. A chunk larger than the room fails before any of its bytes are read.
    if (size > kMaxCarriedBody - std::min(body.size(), kMaxCarriedBody)) return std::unexpected(std::string("the answer is too large"));
    if (auto taken = reader.take(size, body); !taken) return taken;
    auto after = reader.line(kMaxLine);
    if (!after) return std::unexpected(after.error());
    // The CRLF must follow the chunk's bytes at once; anything else in between means the stated
    // size was wrong.
    if (!after->empty()) return std::unexpected(std::string("a chunk does not end where its size says"));
  }
  // Trailer lines, if any, up to the empty line.
  for (std::size_t i = 0;; ++i) {
    auto trailer = reader.line(kMaxLine);
    if (!trailer) return std::unexpected(trailer.error());
    if (trailer->empty()) return {};
    if (i > kMaxHeaders) return std::unexpected(std::string("too many trailer lines"));
  }
}

}  // namespace

std::expected<CarriedRequest, std::string> carried_request_from(const json& request, std::size_t origin_size) {
  CarriedRequest out;
  out.method = request.value("method", "");
  const std::string url = request.value("url", "");
  if (!http_token(out.method)) return std::unexpected(std::string("the request's method cannot be sent"));
  // A url no longer than the origin, or one whose next character is not '/', has no path, so the
  // bare origin fails.
  if (url.size() <= origin_size || url[origin_size] != '/') return std::unexpected(std::string("the request has no path"));
  out.target = url.substr(origin_size);
  // The fragment is not sent: "...?email=a%40b.example#frag" keeps only the part before '#'.
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (has_line_break(out.target) || out.target.find(' ') != std::string::npos)
    return std::unexpected(std::string("the request's path cannot be sent"));
  const json& headers = request.value("headers", json::object());
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      // Header values that are not strings are skipped, not refused.
      if (!value.is_string()) continue;
      const auto& text = value.get_ref<const std::string&>();
      // One bad name or value refuses the whole request; it does not just drop that header.
      if (!http_token(name) || has_line_break(text)) return std::unexpected("the request's header " + name + " cannot be sent");
      if (!connection_header(name)) out.headers.emplace_back(name, text);
    }
  }
  // The exact bytes come as base64 entries; the text form is the fallback of older browsers.
  if (const auto entries = request.find("postDataEntries"); entries != request.end() && entries->is_array()) {
    // Entries are joined in order. An entry that is not an object, or that lacks "bytes", decodes
    // to nothing.
    for (const json& entry : *entries) {
      const std::string bytes = entry.is_object() ? entry.value("bytes", "") : "";
      auto decoded = base64_decode(bytes);
      if (!decoded) return std::unexpected(std::string("the request's body cannot be read"));
      out.body += *decoded;
    }
  } else if (const auto text = request.find("postData"); text != request.end() && text->is_string()) {
    // The text form is used only when postDataEntries is absent or is not an array.
    out.body = text->get<std::string>();
  } else if (request.value("hasPostData", false)) {
    return std::unexpected(std::string("the browser did not hand over the request's body"));
  }
  return out;
}

// The output is the request line, then Host and Connection: keep-alive, then the page's headers in
// their order, then Content-Length where needed, then the blank line and the body.
std::string request_bytes(const CarriedRequest& request, std::string_view host) {
  std::string out;
  out.reserve(256 + request.target.size() + request.body.size());
  out.append(request.method).append(" ").append(request.target).append(" HTTP/1.1\r\nHost: ").append(host);
  out.append("\r\nConnection: keep-alive\r\n");
  for (const auto& [name, value] : request.headers) out.append(name).append(": ").append(value).append("\r\n");
  // An empty POST, PUT or PATCH still gets "Content-Length: 0". Any other method with an empty
  // body gets no length line.
  const bool may_have_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (may_have_body) out.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  out.append("\r\n").append(request.body);
  return out;
}

WriteOutcome write_all(int fd, std::string_view bytes, std::chrono::milliseconds quiet) {
  bool any_out = false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error in place of SIGPIPE. MSG_DONTWAIT lets
    // the poll below bound every wait by `quiet`.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      any_out = true;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do ready = ::poll(&p, 1, static_cast<int>(quiet.count()));
      while (ready < 0 && errno == EINTR);
      // A timeout (0) or a poll error both count as failed, even when no byte has gone out yet.
      if (ready <= 0) return WriteOutcome::failed;
      continue;
    }
    // any_out separates a connection that was already closed before the first byte from one that
    // broke partway through.
    if (!any_out && (errno == EPIPE || errno == ECONNRESET)) return WriteOutcome::closed_before_any_byte;
    return WriteOutcome::failed;
  }
  return WriteOutcome::written;
}

namespace {

// Reads status blocks until a final status (200 or above), keeping only that block's headers. It
// then reads the body as those headers delimit it and works out whether the connection can be
// kept.
std::expected<CarriedAnswer, std::string> read_answer_from(Reader& reader, std::string_view method) {
  CarriedAnswer answer;
  bool http11 = false;
  for (;;) {
    auto status_line = reader.line(kMaxLine);
    if (!status_line) return std::unexpected(status_line.error());
    // "HTTP/1.1 200 OK"
    std::string_view line = *status_line;
    // Positions are fixed: "HTTP/1.x" takes 8 characters, a space follows at 8, three status
    // digits sit at 9 to 11, and position 12 is either the end or a space.
    if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
      return std::unexpected(std::string("the answer is not HTTP/1.x"));
    // Any minor version other than 1 is treated as HTTP/1.0 for deciding keep-alive.
    http11 = line[7] == '1';
    auto status = decimal(line.substr(9, 3));
    // "2000" fails because position 12 holds '0' rather than a space; "099" fails because it is
    // below 100.
    if (!status || *status < 100 || *status > 599 || (line.size() > 12 && line[12] != ' '))
      return std::unexpected(std::string("the answer's status cannot be read"));
    answer.status = static_cast<int>(*status);
    // Cleared on each pass so an interim answer's headers do not mix into the final answer's.
    answer.headers.clear();
    for (std::size_t count = 0;; ++count) {
      auto header = reader.line(kMaxLine);
      if (!header) return std::unexpected(header.error());
      if (header->empty()) break;
      // The check runs before each header line is parsed, so 200 headers pass and the 201st fails.
      if (count >= kMaxHeaders) return std::unexpected(std::string("the answer has too many headers"));
      auto colon = header->find(':');
      if (colon == std::string::npos || !http_token(std::string_view(*header).substr(0, colon)))
        return std::unexpected(std::string("an answer header cannot be read"));
      // The name keeps its case as sent; the value is trimmed of blanks on both sides.
      answer.headers.emplace_back(header->substr(0, colon), std::string(trim_blanks(std::string_view(*header).substr(colon + 1))));
    }
    if (answer.status >= 200) break;  // an interim answer: the real one follows
  }

  std::optional<std::size_t> length;
  bool chunked = false;
  // HTTP/1.0 closes unless it lists keep-alive; HTTP/1.1 keeps the connection unless it lists
  // close.
  bool close = !http11;
  for (const auto& [name, value] : answer.headers) {
    if (same_ignoring_case(name, "Content-Length")) {
      auto n = decimal(value);
      // Repeated Content-Length headers pass only when they agree: lengths 2 and 3 together fail.
      if (!n || (length && *length != *n)) return std::unexpected(std::string("the answer's length cannot be read"));
      length = n;
    } else if (same_ignoring_case(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding header must list chunked. When both it and Content-Length are
      // present, chunked is tested first below and wins.
      chunked = lists_token(value, "chunked");
      if (!chunked) return std::unexpected(std::string("the answer's transfer coding is not supported"));
    } else if (same_ignoring_case(name, "Connection")) {
      if (lists_token(value, "close")) close = true;
      else if (!http11 && lists_token(value, "keep-alive")) close = false;
    }
  }
  // These answers have no body whatever their headers say: a HEAD answer with Content-Length: 99
  // ends right after its headers.
  const bool no_body = method == "HEAD" || answer.status == 204 || answer.status == 304;
  if (no_body) {
  } else if (chunked) {
    if (auto read = read_chunked(reader, answer.body); !read) return std::unexpected(read.error());
  } else if (length) {
    // Checked before reserve, so a huge stated length fails without allocating.
    if (*length > kMaxCarriedBody) return std::unexpected(std::string("the answer is too large"));
    answer.body.reserve(*length);
    if (auto read = reader.take(*length, answer.body); !read) return std::unexpected(read.error());
  } else {
    // With neither a length nor chunking, the body runs to the end of stream, and a closed stream
    // cannot carry another request.
    if (auto read = reader.rest(answer.body, kMaxCarriedBody); !read) return std::unexpected(read.error());
    close = true;
  }
  // Bytes already read past the answer were not asked for, so the connection is not kept.
  answer.keep_alive = !close && !reader.leftover();
  // Connection headers are removed only after they have been used to delimit the body.
  std::erase_if(answer.headers, [](const auto& header) { return connection_header(header.first); });
  return answer;
}

}  // namespace

std::expected<CarriedAnswer, AnswerFailure> read_answer(int fd, std::string_view method, std::chrono::milliseconds quiet) {
  Reader reader(fd, quiet);
  auto answer = read_answer_from(reader, method);
  // The reset flag is read from the Reader after the failure, so the caller can tell when the
  // server never took the request.
  if (!answer) return std::unexpected(AnswerFailure{std::move(answer.error()), reader.reset_unanswered()});
  return std::move(*answer);
}

}  // namespace window_shell

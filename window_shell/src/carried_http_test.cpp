// One HTTP exchange as the shell writes and reads it, on a real socket pair.
#include "carried_http.hpp"

#include <sys/socket.h>
#include <gtest/gtest.h>

#include "assets.hpp"
#include "pavo/unique_fd.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Reads an answer to `method` whose bytes are `sent` and then the end of stream (or not, when
// `then_close` is false).
std::expected<CarriedAnswer, std::string> answer_of(const std::string& sent, std::string_view method = "GET",
                                                    bool then_close = true) {
  // Both ends are a Unix stream socket pair, and the whole answer is written before reading
  // starts.
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  pavo::UniqueFd ours(pair[0]), theirs(pair[1]);
  EXPECT_EQ(::send(theirs.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  // Closing the sending end gives the reader its end of stream; without the close, a reader still
  // waiting for bytes can only time out.
  if (then_close) theirs.reset();
  // 500 ms keeps the timeout case short.
  auto answer = read_answer(ours.get(), method, 500ms);
  if (!answer) return std::unexpected(answer.error().words);
  return std::move(*answer);
}

// Each case names how the body is delimited. keep_alive is false for HTTP/1.0, for a body read to
// the end of stream, and when bytes follow the answer.
TEST(CarriedHttp, ReadsEachWayAnAnswerIsDelimited) {
  struct Case {
    const char* what;
    std::string sent;
    std::string_view method;
    int status;
    std::string body;
    bool keep_alive;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Mail-Sync-Message: a%20b\r\n\r\nhello", "GET", 200, "hello", true},
      {"chunked, extensions and trailers",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n", "POST",
       201, "abc0123456789", true},
      {"until the end of stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", "GET", 200, "all of it", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET", 200, "ok", false},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "POST", 200, "ok", true},
      {"no content", "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: http://pavo.localhost\r\n\r\n", "OPTIONS", 204, "", true},
      {"a head's answer has no body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "HEAD", 200, "", true},
      {"bytes beyond the answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", "GET", 200, "ok", false},
  };
  // Besides status, body and keep_alive, each case checks that none of the connection's own
  // headers survives in the answer.
  for (const auto& c : cases) {
    auto answer = answer_of(c.sent, c.method);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.what;
    EXPECT_EQ(answer->body, c.body) << c.what;
    EXPECT_EQ(answer->keep_alive, c.keep_alive) << c.what;
    for (const auto& [name, value] : answer->headers)
      for (const char* own : {"Content-Length", "Transfer-Encoding", "Connection"}) EXPECT_NE(name, own) << c.what;
  }
  // A header that is not the connection's own passes through by name with its value untouched,
  // percent escapes included.
  auto sync = answer_of("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Mail-Sync-Message: a%20b\r\n\r\n");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->headers, (HeaderList{{"X-Mail-Sync-Message", "a%20b"}}));
}

// Each case must fail: a close before the answer is whole, an unreadable chunk size, conflicting
// lengths, a coding other than chunked, a bad status, a line that is not HTTP, a header without a
// colon, or a length above kMaxCarriedBody.
TEST(CarriedHttp, AnAnswerThatCannotBeReadWholeIsAnError) {
  const char* cases[] = {
      "",                                                              // closed before a byte
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",            // closed within the body
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",  // within a chunk
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",   // a chunk size that is no number
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 099 Low\r\n\r\n",
      "SSH-2.0-OpenSSH\r\n\r\n",
      "HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
  };
  for (const char* sent : cases) EXPECT_FALSE(answer_of(sent)) << sent;
  // A server that says nothing at all: the wait ends.
  auto silent = answer_of("HTTP/1.1 200 OK\r\n", "GET", false);
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().find("no answer"), std::string::npos) << silent.error();
}

TEST(CarriedHttp, TheRequestGoesOutAsThePageMadeIt) {
  // The body holds bytes outside ASCII and is split across two base64 entries after byte 7, so the
  // decoded entries must join back into it exactly.
  const std::string body = "{\"subject\":\"\xEC\x95\x88\xEB\x85\x95\",\"b\":\"\\u0000\"}";
  const json paused = {
      {"method", "POST"},
      {"url", "http://127.0.0.1:9854/v1/messages/send?email=a%40b.example#frag"},
      {"headers",
       {{"Content-Type", "application/json"}, {"X-Mail-Gui-Session", "tok"}, {"Origin", "http://pavo.localhost"},
        {"Connection", "Upgrade"}, {"Accept-Encoding", "br"}, {"Host", "evil.example"}}},
      {"hasPostData", true},
      {"postData", "not used when the entries are there"},
      {"postDataEntries", json::array({{{"bytes", base64_encode(body.substr(0, 7))}}, {{"bytes", base64_encode(body.substr(7))}}})},
  };
  auto request = carried_request_from(paused, std::string("http://127.0.0.1:9854").size());
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->body, body);
  // The fragment is gone, and Host, Connection and Accept-Encoding from the page give way to the
  // shell's own. The remaining headers follow the json object's key order, which nlohmann::json
  // keeps sorted by name.
  EXPECT_EQ(request_bytes(*request, "127.0.0.1:9854"),
            "POST /v1/messages/send?email=a%40b.example HTTP/1.1\r\nHost: 127.0.0.1:9854\r\nConnection: keep-alive\r\n"
            "Content-Type: application/json\r\nOrigin: http://pavo.localhost\r\nX-Mail-Gui-Session: tok\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  // Without the entries, the text form becomes the body.
  json text_only = paused;
  text_only.erase("postDataEntries");
  EXPECT_EQ(carried_request_from(text_only, 21)->body, "not used when the entries are there");
  // A GET with no body gets no Content-Length line.
  json get = {{"method", "GET"}, {"url", "http://127.0.0.1:9854/v1/accounts"}, {"headers", json::object()}};
  EXPECT_EQ(request_bytes(*carried_request_from(get, 21), "127.0.0.1:9854"),
            "GET /v1/accounts HTTP/1.1\r\nHost: 127.0.0.1:9854\r\nConnection: keep-alive\r\n\r\n");
}

TEST(CarriedHttp, ARequestThatCannotGoOutAsItIsIsRefused) {
  const json base = {{"method", "POST"}, {"url", "http://127.0.0.1:9854/v1/x"}, {"headers", json::object()}};
  // Copies the base request with one key replaced, so each case differs from a valid request in
  // one place only.
  auto with = [&](const char* key, json value) {
    json request = base;
    request[key] = std::move(value);
    return request;
  };
  const json cases[] = {
      with("headers", {{"X-Mail-Gui-Session", "tok\r\nX-Other: 1"}}),
      with("headers", {{"Bad Name", "1"}}),
      with("method", "PO ST"),
      with("url", "http://127.0.0.1:9854/v1/x y"),
      with("url", "http://127.0.0.1:9854"),
      with("hasPostData", true),  // a body the browser did not hand over
      with("postDataEntries", json::array({{{"bytes", "not base64!"}}})),
  };
  for (const json& request : cases) EXPECT_FALSE(carried_request_from(request, 21)) << request.dump();
}

}  // namespace
}  // namespace window_shell

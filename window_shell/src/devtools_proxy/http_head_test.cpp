// The request-head reader and the Host check of the remote-debugging port.
#include <gtest/gtest.h>

#include "devtools_proxy/http_head.hpp"

namespace window_shell::devtools_proxy {
namespace {

TEST(HttpHead, ReadsARequestOnceItsHeadIsComplete) {
  std::string head =
      "GET /json/version/ HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nConnection: keep-alive, Upgrade\r\n"
      "X-Empty:\r\n\r\n";
  auto partial = parse_request_head(head.substr(0, 30), 1024);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  auto parsed = parse_request_head(head + "body bytes", 1024);
  ASSERT_TRUE(parsed && *parsed) << (parsed ? "" : parsed.error());
  const HttpRequest& request = **parsed;
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/json/version/");
  EXPECT_EQ(request.header("host"), std::optional<std::string_view>("127.0.0.1:9222"));
  EXPECT_TRUE(request.header_has_token("connection", "upgrade"));
  EXPECT_FALSE(request.header_has_token("connection", "close"));
  EXPECT_EQ(request.header("x-empty"), std::optional<std::string_view>(""));
}

TEST(HttpHead, RefusesWhatIsNotStrictHttp) {
  for (const char* bad : {
           "GET /json HTTP/1.1\nHost: a\r\n\r\n",               // bare LF
           "GET  /json HTTP/1.1\r\n\r\n",                        // two spaces
           "GET json HTTP/1.1\r\n\r\n",                          // not origin-form
           "GET /json HTTP/2\r\n\r\n",                           // version
           "G(T /json HTTP/1.1\r\n\r\n",                         // method not a token
           "GET /json HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n",   // folded line
           "GET /json HTTP/1.1\r\nNo colon\r\n\r\n",             // header without colon
           "GET /json HTTP/1.1\r\nBad Name: x\r\n\r\n",          // space in a name
           "GET /json HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",   // two Hosts
           "GET /json HTTP/1.1\r\nX: a\x01z\r\n\r\n",            // control byte in a value
       })
    EXPECT_FALSE(parse_request_head(bad, 1024)) << bad;
}

TEST(HttpHead, HeadsAreBounded) {
  std::string endless = "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a');
  EXPECT_FALSE(parse_request_head(endless, 1024));
  EXPECT_FALSE(parse_request_head(endless + "\r\n\r\n", 1024));
}

TEST(HttpHead, OnlyLoopbackHostsPass) {
  for (const char* good : {"127.0.0.1", "127.0.0.1:9222", "127.1.2.3:80", "localhost", "LOCALHOST:9222", "[::1]",
                           "[::1]:9222"})
    EXPECT_TRUE(loopback_host(good)) << good;
  for (const char* bad : {"", "evil.example", "evil.example:9222", "127.0.0.1.evil.example", "10.0.0.1:9222",
                          "localhost.evil:9222", "127.0.0.1:abc", "[::2]:1", "127.0.0.256", "127.0.0"})
    EXPECT_FALSE(loopback_host(bad)) << bad;
}

}  // namespace
}  // namespace window_shell::devtools_proxy

#include "http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "auth_test_support.hpp"

namespace pavo_local_session::http {
namespace {

using testing::IdentitySandbox;

TEST(FormEncode, EncodesLikeTheUrlStandard) {
  struct Case {
    std::string in, out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"", ""},
           {"AZaz09", "AZaz09"},
           {"*-._", "*-._"},
           {"a b", "a+b"},
           {"~!'()", "%7E%21%27%28%29"},
           {"a+b=c&d", "a%2Bb%3Dc%26d"},
           {"http://127.0.0.1:80/cb?x=1", "http%3A%2F%2F127.0.0.1%3A80%2Fcb%3Fx%3D1"},
           {"\r\n\t", "%0D%0A%09"},
           {"\xC3\xA9", "%C3%A9"},
       }) {
    EXPECT_EQ(form_encode(in), out) << in;
  }
  EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"a b", "c&d"}}), "grant_type=refresh_token&a+b=c%26d");
}

TEST(LoopbackUrl, RecognisesLoopbackHosts) {
  EXPECT_TRUE(loopback_url("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(loopback_url("http://127.1.2.3/"));
  EXPECT_TRUE(loopback_url("http://localhost:1/"));
  EXPECT_TRUE(loopback_url("http://[::1]:9/"));
  EXPECT_FALSE(loopback_url("https://id.example.com/"));
  EXPECT_FALSE(loopback_url("http://127.0.0.1.example.com/"));
  EXPECT_FALSE(loopback_url("http://128.0.0.1/"));
  EXPECT_FALSE(loopback_url("not a url"));
}

class HttpTest : public ::testing::Test {
 protected:
  IdentitySandbox sandbox;
  Request get(const std::string& path) const {
    Request request;
    request.url = sandbox.base() + path;
    request.bypass_proxy = true;
    return request;
  }
};

TEST_F(HttpTest, RedirectIsAnsweredNotFollowed) {
  sandbox.script("/userinfo", {{{"status", 302}, {"headers", {{"Location", sandbox.base() + "/elsewhere"}}}}});
  auto response = send(get("/userinfo"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  ASSERT_NE(response->header("location"), nullptr);
  EXPECT_EQ(*response->header("location"), sandbox.base() + "/elsewhere");
  EXPECT_EQ(sandbox.requests("/elsewhere").size(), 0u);
}

TEST_F(HttpTest, SlowAnswerIsATimeout) {
  sandbox.script("/userinfo", {{{"delay_ms", 5000}, {"status", 200}}});
  Request request = get("/userinfo");
  request.total_timeout = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(Http, ClosedPortIsAConnectError) {
  Request request;
  request.url = "http://127.0.0.1:1/";
  request.bypass_proxy = true;
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::connect);
}

TEST_F(HttpTest, PostsTheBodyWithItsHeaders) {
  Request request = get("/oauth2/token");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_body({{"grant_type", "nothing"}});
  auto response = send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  auto seen = sandbox.requests("/oauth2/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["body"], "grant_type=nothing");
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
}

// A proxy that refuses connections: requests sent through it fail, bypassing ones arrive.
TEST_F(HttpTest, LoopbackRequestsBypassTheEnvironmentProxy) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  Request through = get("/userinfo");
  through.bypass_proxy = false;
  auto proxied = send(through);
  auto direct = send(get("/userinfo"));
  ::unsetenv("http_proxy");
  EXPECT_FALSE(proxied);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 401);
  EXPECT_EQ(sandbox.requests("/userinfo").size(), 1u);
}

}  // namespace
}  // namespace pavo_local_session::http

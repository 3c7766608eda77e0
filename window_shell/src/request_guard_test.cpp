// What the browser is told for a guarded request of the page.
#include "request_guard.hpp"

#include <gtest/gtest.h>

#include "assets.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

TEST(RequestGuard, OnlyTheOriginItselfIsGuarded) {
  const struct {
    const char* url;
    const char* origin;
    bool guarded;
  } cases[] = {
      {"http://127.0.0.1:9854/v1/accounts", "http://127.0.0.1:9854", true},
      {"http://127.0.0.1:9854/", "http://127.0.0.1:9854", true},
      {"http://[::1]:9900/v1/messages?folder=INBOX", "http://[::1]:9900", true},
      {"http://127.0.0.1:98540/v1/accounts", "http://127.0.0.1:9854", false},
      {"http://127.0.0.1:9854.example/v1", "http://127.0.0.1:9854", false},
      {"http://127.0.0.1:9855/v1/accounts", "http://127.0.0.1:9854", false},
      {"http://127.0.0.1:9854", "http://127.0.0.1:9854", false},
      {"http://127.0.0.1:9854/v1", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_guarded_origin(c.url, c.origin), c.guarded) << c.url << " on " << c.origin;
}

const json kGet = {{"method", "GET"}, {"url", "http://127.0.0.1:9854/v1/accounts"}, {"headers", {{"X-Mail-Gui-Session", "t"}}}};

TEST(RequestGuard, EachVerdictBecomesItsBrowserCommand) {
  auto [go, go_params] = guard_command("7", {GuardVerdict::Kind::go_on, {}}, "http://pavo.localhost", kGet);
  EXPECT_EQ(go, "Fetch.continueRequest");
  EXPECT_EQ(go_params, json({{"requestId", "7"}}));

  auto [fail, fail_params] = guard_command("8", {GuardVerdict::Kind::unreachable, {}}, "http://pavo.localhost", kGet);
  EXPECT_EQ(fail, "Fetch.failRequest");
  EXPECT_EQ(fail_params, json({{"requestId", "8"}, {"errorReason", "ConnectionRefused"}}));

  // The page reads the refusal as the daemon's own error reply: its words under "error".
  const std::string words = "selected GUI endpoint 127.0.0.1:9854 belongs to a program of another user (uid 65534)";
  auto [refuse, answer] = guard_command("9", {GuardVerdict::Kind::refused, words}, "http://pavo.localhost", kGet);
  EXPECT_EQ(refuse, "Fetch.fulfillRequest");
  EXPECT_EQ(answer["requestId"], "9");
  EXPECT_EQ(answer["responseCode"], 403);
  EXPECT_EQ(answer["body"], base64_encode(json({{"error", words}}).dump()));
  EXPECT_EQ(answer["responseHeaders"],
            json::parse(R"([{"name":"Content-Type","value":"application/json"},{"name":"Cache-Control","value":"no-store"},)"
                        R"({"name":"Access-Control-Allow-Origin","value":"http://pavo.localhost"}])"));
}

// The browser asks before a request with the session header: the question is answered with a
// permission that is not kept, so that the request itself is refused with the words.
TEST(RequestGuard, ARefusedRequestsPreflightIsPermittedSoThatThePageReadsTheRefusal) {
  const GuardVerdict refused{GuardVerdict::Kind::refused, "not ours"};
  const json preflight = {{"method", "OPTIONS"},
                          {"headers", {{"access-control-request-method", "POST"},
                                       {"Access-Control-Request-Headers", "content-type,x-mail-gui-session"}}}};
  auto [method, answer] = guard_command("5", refused, "http://pavo.localhost", preflight);
  EXPECT_EQ(method, "Fetch.fulfillRequest");
  EXPECT_EQ(answer, json::parse(R"({"requestId":"5","responseCode":204,"responseHeaders":[)"
                                R"({"name":"Access-Control-Allow-Origin","value":"http://pavo.localhost"},)"
                                R"({"name":"Access-Control-Allow-Methods","value":"POST"},)"
                                R"({"name":"Access-Control-Max-Age","value":"0"},)"
                                R"({"name":"Access-Control-Allow-Headers","value":"content-type,x-mail-gui-session"}]})"));
  // An OPTIONS request of the page itself is refused like any other; so is every preflight that goes on.
  EXPECT_EQ(guard_command("6", refused, "http://pavo.localhost", {{"method", "OPTIONS"}}).second["responseCode"], 403);
  EXPECT_EQ(guard_command("7", {GuardVerdict::Kind::unreachable, {}}, "http://pavo.localhost", preflight).first,
            "Fetch.failRequest");
}

}  // namespace
}  // namespace window_shell

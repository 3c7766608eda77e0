// The auth status check against the sandbox identity service over real HTTP.
#include "auth_status.hpp"

#include <gtest/gtest.h>

#include "auth_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace pavo_session {
namespace {

using nlohmann::json;
using pavo_local_session::PavoSession;
using pavo_local_session::testing::IdentitySandbox;
using pavo_local_session::testing::run;
using pavo_local_session::testing::TempSessionFile;

using Status = pavo::Result<std::optional<PavoIdentity>>;

// Each test gets its own sandbox service, session file and context; the cache is emptied before
// and after each one, so no test sees an identity remembered by another.
class AuthStatusTest : public ::testing::Test {
 protected:
  IdentitySandbox sandbox;
  TempSessionFile file;
  pavo_local_session::auth::Context context = sandbox.context();
  PavoSession session = sandbox.session();

  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }

  Status status() { return run(pavo_auth_status(context)); }
  std::size_t count(const std::string& path) const { return sandbox.requests(path).size(); }
  // Whether the cache still vouches for `s` (checked with `s` in the file, without the network).
  bool cache_vouches_for(const PavoSession& s) {
    // The file must hold `s` because the cached check compares the cache against the current file;
    // it makes no request.
    file.write(s);
    return require_authenticated_cached(context.issuer).has_value();
  }
};

// A missing session file means nobody is signed in, and no request of any path reaches the
// service.
TEST_F(AuthStatusTest, NoSessionFileIsNobodyWithoutARequest) {
  auto result = status();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(sandbox.requests("").size(), 0u);
}

TEST_F(AuthStatusTest, ValidSessionGivesItsIdentityThenTheCacheAnswers) {
  file.write(session);
  auto first = status();
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error());
  EXPECT_EQ(**first, (PavoIdentity{"user@sandbox.test", "Sandbox User", "sandbox", "sandbox-user-1",
                                   session.expires_at}));
  // The second check is answered by the cache, which leaves the userinfo count at 1.
  auto second = status();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(count("/userinfo"), 1u);

  // A fingerprinted field of the file changed: the cache misses and the service is asked.
  session.expires_at += 1000;
  // The cache misses because a field it compares changed, not because the session expired: the new
  // expiry is still in the future.
  file.write(session);
  auto third = status();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->expires_at, session.expires_at);
  EXPECT_EQ(count("/userinfo"), 2u);
}

TEST_F(AuthStatusTest, RefusalSignsOutAndEmptiesTheCache) {
  for (int refusal : {400, 401, 403}) {
    clear_cache();
    file.write(session);
    ASSERT_TRUE(status());
    PavoSession other = sandbox.session();
    // A different session in the file makes the fast path miss, so the scripted refusal is met.
    // Refusing both userinfo and the token refresh turns it into nobody rather than an error.
    file.write(other);
    sandbox.script("/userinfo", {{{"status", refusal}}});
    sandbox.script("/oauth2/token", {{{"status", refusal}}});
    auto result = status();
    ASSERT_TRUE(result) << refusal << " " << result.error();
    EXPECT_FALSE(*result) << refusal;
    // The refusal also drops the earlier session's cache entry, not only the answer for the
    // current one.
    EXPECT_FALSE(cache_vouches_for(session)) << refusal;
  }
}

TEST_F(AuthStatusTest, ServiceTroubleIsUnavailableAndKeepsTheCache) {
  struct Case {
    json trouble;
    std::chrono::milliseconds limit;  // of the check that meets the trouble
  };
  // Three kinds of trouble: a 500, an answer slower than a 400 ms limit, and a redirect elsewhere.
  // Each fails as unavailable instead of signing out.
  const Case cases[] = {{json{{"status", 500}}, context.request_timeout},
                        {json{{"delay_ms", 4000}, {"status", 200}}, std::chrono::milliseconds(400)},
                        {json{{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/"}}}},
                         context.request_timeout}};
  for (const auto& [trouble, limit] : cases) {
    SCOPED_TRACE(trouble.dump());
    // A service of its own for each round: a scripted answer that a short limit left untaken
    // (the request had not reached the service yet) must not meet the next round's first check.
    IdentitySandbox service;
    auto round = service.context();
    clear_cache();
    PavoSession verified = service.session();
    file.write(verified);
    ASSERT_TRUE(run(pavo_auth_status(round)));
    // A fresh session in the file bypasses the cache, so this round's second check goes to the
    // service.
    file.write(service.session());
    service.script("/userinfo", json::array({trouble}));
    round.request_timeout = limit;
    auto result = run(pavo_auth_status(round));
    ASSERT_FALSE(result);
    EXPECT_THAT(result, FailsWith("PAVO identity validation unavailable"));
    // The request count is checked only under the normal timeout; with 400 ms the request may
    // still not have reached the service when the check gives up.
    if (limit == context.request_timeout) {
      EXPECT_EQ(service.requests("/userinfo").size(), 2u) << "the trouble was met";
    }
    // With the verified session written back, the cache entry from the round's first check still
    // answers.
    file.write(verified);
    EXPECT_TRUE(require_authenticated_cached(round.issuer).has_value()) << "the cache still vouches for it";
  }
}

// A 200 with a body that is not JSON is an error, not nobody.
TEST_F(AuthStatusTest, UnreadableAnswerIsInvalid) {
  file.write(session);
  sandbox.script("/userinfo", {{{"status", 200}, {"body", "<html>"}}});
  auto result = status();
  ASSERT_FALSE(result);
  EXPECT_THAT(result, FailsWith("Invalid PAVO identity response"));
}

TEST_F(AuthStatusTest, ExpiredSessionIsRefreshedOnceSavedThenValidated) {
  // The sandbox records the session file's contents with each request, which lets the test prove
  // the refreshed session was saved before it was validated.
  sandbox.control("POST", "/config", {{"snapshot_file", file.path().string()}});
  session.expires_at = pavo_local_session::chrono_now_ms() - 1000;
  file.write(session);
  auto result = status();
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error());
  EXPECT_EQ(count("/oauth2/token"), 1u);
  auto stored = file.read();
  EXPECT_NE(stored->access_token, session.access_token);
  // A successful refresh leaves no pending refresh_attempt marker in the file.
  EXPECT_EQ(stored->refresh_attempt, "");
  EXPECT_EQ((*result)->expires_at, stored->expires_at);
  // The new session was in the file when the service was asked about it.
  auto asked = sandbox.requests("/userinfo");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(pavo_local_session::parse_session_text(asked[0]["file_snapshot"].get<std::string>())->access_token,
            stored->access_token);
}

// Userinfo refuses three times in a row. Whether the session starts expired (refresh, then a
// refusal) or fresh (refusal, refresh, refusal), exactly one token request is made and the result
// is nobody.
TEST_F(AuthStatusTest, NeverTwoRefreshesInOneCheck) {
  for (bool expired : {true, false}) {
    PavoSession s = sandbox.session();
    if (expired) s.expires_at = pavo_local_session::chrono_now_ms() - 1000;
    file.write(s);
    auto before = count("/oauth2/token");
    sandbox.script("/userinfo", {{{"status", 401}}, {{"status", 401}}, {{"status", 401}}});
    auto result = status();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_EQ(count("/oauth2/token") - before, 1u) << "expired " << expired;
    // Recorded requests and the script are reset so the second round counts from a clean service.
    sandbox.control("DELETE", "/requests");
    sandbox.control("POST", "/reset");
  }
}

// While the first userinfo is refused, the sandbox writes another program's session into the file.
// The check rereads it, and theirs validates with no refresh and stays in the file.
TEST_F(AuthStatusTest, RefusedTokenRereadsTheFileBeforeRefreshing) {
  // Another program refreshed the session while our token was being refused.
  PavoSession theirs = sandbox.session();
  sandbox.script("/userinfo", {{{"status", 401},
                                {"write_file",
                                 {{"path", file.path().string()},
                                  {"content", pavo_local_session::session_file_text(theirs)}}}}});
  file.write(session);
  auto result = status();
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error());
  EXPECT_EQ(count("/oauth2/token"), 0u);
  EXPECT_EQ(count("/userinfo"), 2u);
  EXPECT_EQ(file.read()->access_token, theirs.access_token);
}

// When the reread session is refused too, the refresh uses the refresh token the check started
// with. That makes three userinfo requests: the original, the reread and the refreshed.
TEST_F(AuthStatusTest, ReloadedTokenAlsoRefusedRefreshesTheSessionTheCheckStartedWith) {
  PavoSession theirs = sandbox.session();
  sandbox.script("/userinfo", {{{"status", 401},
                                {"write_file",
                                 {{"path", file.path().string()},
                                  {"content", pavo_local_session::session_file_text(theirs)}}}},
                               {{"status", 401}}});
  file.write(session);
  auto result = status();
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error());
  auto refreshes = sandbox.requests("/oauth2/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["form"]["refresh_token"], session.refresh_token);
  EXPECT_EQ(count("/userinfo"), 3u);
}

TEST_F(AuthStatusTest, RefusedTokenStillInTheFileIsRefreshed) {
  file.write(session);
  sandbox.script("/userinfo", {{{"status", 401}}});
  auto result = status();
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error());
  // The empty path returns every recorded request in order, so the exact sequence of calls can be
  // compared.
  json sequence = sandbox.requests("");
  std::vector<std::string> order;
  for (const auto& r : sequence) order.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"GET /userinfo", "POST /oauth2/token", "GET /userinfo"}));
  auto stored = file.read();
  EXPECT_NE(stored->access_token, session.access_token);
  // The retry carries the refreshed access token that was saved to the file.
  EXPECT_EQ(sequence[2]["headers"]["authorization"], "Bearer " + stored->access_token);
}

// An access token containing CR/LF is never put in a header: no request shows the injected header,
// and every Authorization header holds the refreshed token.
TEST_F(AuthStatusTest, TokenUnfitForAHeaderIsTreatedAsRefused) {
  session.access_token += "\r\nX-Injected: 1";
  file.write(session);
  auto result = status();
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error());  // refreshed
  for (const auto& r : sandbox.requests("/userinfo")) {
    EXPECT_FALSE(r["headers"].contains("x-injected"));
    EXPECT_EQ(r["headers"]["authorization"], "Bearer " + file.read()->access_token);
  }
  EXPECT_EQ(count("/oauth2/token"), 1u);
}

// A 300 ms delay keeps the first validation in flight. STATUS_CHECK makes the second check wait
// for it, and it is then answered from the cache, so one userinfo request is made.
TEST_F(AuthStatusTest, ConcurrentChecksMakeOneValidationRequest) {
  file.write(session);
  sandbox.script("/userinfo", {{{"delay_ms", 300}}});
  auto a = asio::co_spawn(pavo::runtime::workers().get_executor(), pavo_auth_status(context), asio::use_future);
  auto b = asio::co_spawn(pavo::runtime::workers().get_executor(), pavo_auth_status(context), asio::use_future);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**first, **second);
  EXPECT_EQ(count("/userinfo"), 1u);
}

TEST_F(AuthStatusTest, SessionReplacedDuringTheCheckIsNobodyAndEmptiesTheCache) {
  file.write(session);
  ASSERT_TRUE(status());
  PavoSession changed = session;
  changed.expires_at += 1000;
  file.write(changed);
  // A program that does not take the lock replaces the file while the service answers.
  sandbox.script("/userinfo", {{{"write_file",
                                 {{"path", file.path().string()},
                                  {"content", pavo_local_session::session_file_text(sandbox.session())}}}}});
  auto result = status();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(cache_vouches_for(session));
}

TEST_F(AuthStatusTest, ProfileIsWrittenBackOnlyWhenItChanged) {
  file.write(session);
  auto text = file.text();
  auto inode = file.inode();
  // When the profile is unchanged, the file keeps both its inode and its text, so it is not
  // rewritten.
  ASSERT_TRUE(status());
  EXPECT_EQ(file.inode(), inode);
  EXPECT_EQ(file.text(), text);

  // The cache is emptied so this check reaches the service and sees the renamed profile.
  clear_cache();
  sandbox.set_user({{"sub", session.sub}, {"email", session.email}, {"name", "Renamed"},
                    {"preferred_username", session.username}});
  auto result = status();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->name, "Renamed");
  // A changed profile replaces the file (new inode). Only the name differs from the earlier
  // session.
  EXPECT_NE(file.inode(), inode);
  PavoSession expected = session;
  expected.name = "Renamed";
  EXPECT_EQ(file.read(), expected);
}

}  // namespace
}  // namespace pavo_session

// Validation of a stored session against the sandbox identity service over real HTTP.
#include <gtest/gtest.h>

#include "auth_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace pavo_local_session::auth {
namespace {

using nlohmann::json;
using testing::IdentitySandbox;
using testing::run;

class ValidateTest : public ::testing::Test {
 protected:
  IdentitySandbox sandbox;
  PavoSession session = sandbox.session();

  Maybe<PavoSession> validate(const PavoSession& s, Context context) {
    auto built = client(context);
    EXPECT_TRUE(built);
    return run(validate_with(*built, context.issuer, s));
  }
  Maybe<PavoSession> validate(const PavoSession& s) { return validate(s, sandbox.context()); }
  std::size_t userinfo_requests() const { return sandbox.requests("/userinfo").size(); }
};

TEST_F(ValidateTest, AcceptedTokenGivesTheSessionWithTheServiceProfile) {
  sandbox.set_user({{"sub", session.sub}, {"name", ""}, {"preferred_username", "neo"}});
  auto result = validate(session);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->email, "");
  EXPECT_EQ((*result)->username, "neo");
  EXPECT_EQ((*result)->name, "neo");
  EXPECT_EQ((*result)->access_token, session.access_token);
  auto seen = sandbox.requests("/userinfo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + session.access_token);
}

TEST_F(ValidateTest, AnswersMapToNoneOrTheirMessage) {
  const std::string unavailable = "PAVO identity validation unavailable";
  const std::string invalid = "Invalid PAVO identity response";
  // The head promises more body than is sent before the connection closes.
  const json cut = {{"Content-Length", "1000"}, {"Connection", "close"}};
  struct Case {
    json script;
    std::optional<std::string> message;  // nullopt: signed out
  };
  for (const auto& [script, message] : std::vector<Case>{
           {{{"status", 400}}, std::nullopt},
           {{{"status", 401}}, std::nullopt},
           {{{"status", 403}}, std::nullopt},
           {{{"status", 200}, {"body", {{"sub", " sandbox-user-1"}}}}, std::nullopt},
           {{{"status", 200}, {"body", {{"sub", "  "}}}}, std::nullopt},
           {{{"status", 500}}, unavailable},
           {{{"status", 502}}, unavailable},
           {{{"status", 302}, {"headers", {{"Location", "https://elsewhere.example/"}}}}, unavailable},
           {{{"status", 200}, {"body", "<html>"}}, invalid},
           {{{"status", 200}, {"body", {{"email", "x@y"}}}}, invalid},
           {{{"status", 200}, {"body", {{"sub", nullptr}}}}, invalid},
           {{{"status", 200}, {"body", {{"sub", "sandbox-user-1"}}}, {"headers", cut}}, invalid},
           {{{"status", 401}, {"headers", cut}}, std::nullopt},
           {{{"status", 500}, {"headers", cut}}, unavailable},
       }) {
    sandbox.script("/userinfo", json::array({script}));
    auto result = validate(session);
    if (message) {
      ASSERT_FALSE(result) << script.dump();
      EXPECT_THAT(result, FailsWith(*message)) << script.dump();
    } else {
      ASSERT_TRUE(result) << script.dump() << " " << result.error();
      EXPECT_FALSE(*result) << script.dump();
    }
  }
}

TEST_F(ValidateTest, SlowServiceIsUnavailable) {
  sandbox.script("/userinfo", {{{"delay_ms", 5000}, {"status", 200}}});
  Context context = sandbox.context();
  context.request_timeout = std::chrono::milliseconds(300);
  auto result = validate(session, context);
  ASSERT_FALSE(result);
  EXPECT_THAT(result, FailsWith("PAVO identity validation unavailable"));
}

TEST_F(ValidateTest, UnreachableServiceIsUnavailable) {
  Context context = sandbox.context();
  context.issuer = "http://127.0.0.1:1";
  session.iss = context.issuer;
  auto result = validate(session, context);
  ASSERT_FALSE(result);
  EXPECT_THAT(result, FailsWith("PAVO identity validation unavailable"));
}

TEST_F(ValidateTest, SessionsThatCannotBeValidAreRefusedWithoutARequest) {
  std::vector<PavoSession> cases(8, session);
  cases[0].v = 2;
  cases[1].iss += "/";
  cases[2].iss.back() = 'x';
  cases[3].sub = "  ";
  cases[4].expires_at = 0;
  cases[5].expires_at = chrono_now_ms() - 1;
  cases[6].access_token = session.access_token + "\r\nX-Injected: 1";
  cases[7].access_token = "  ";
  for (const auto& s : cases) {
    auto result = validate(s);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
  }
  EXPECT_EQ(userinfo_requests(), 0u);
}

TEST_F(ValidateTest, SpentBudgetSendsNothing) {
  Context context = sandbox.context();
  context.budget = std::chrono::milliseconds(0);
  auto result = validate(session, context);
  ASSERT_FALSE(result);
  EXPECT_THAT(result, FailsWith("PAVO identity validation unavailable"));
  EXPECT_EQ(userinfo_requests(), 0u);
}

// The budget covers all requests of one client: a slow answer cannot use the full per-request
// limit once most of the budget is gone.
TEST_F(ValidateTest, BudgetCutsTheRequestTimeLimit) {
  sandbox.script("/userinfo", {{{"delay_ms", 8000}, {"status", 200}}});
  Context context = sandbox.context();
  context.request_timeout = std::chrono::milliseconds(10000);
  context.budget = std::chrono::milliseconds(500);
  auto started = std::chrono::steady_clock::now();
  auto result = validate(session, context);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_THAT(result, FailsWith("PAVO identity validation unavailable"));
}

TEST_F(ValidateTest, UserInfoForSignIn) {
  auto info = run(userinfo(sandbox.context(), session.access_token));
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(*info);
  EXPECT_EQ((*info)->sub, "sandbox-user-1");
  EXPECT_EQ((*info)->email, "user@sandbox.test");
  sandbox.revoke(session.access_token);
  auto refused = run(userinfo(sandbox.context(), session.access_token));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

}  // namespace
}  // namespace pavo_local_session::auth

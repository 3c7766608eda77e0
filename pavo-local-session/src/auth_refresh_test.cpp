// Refreshing a session at the sandbox identity service's token endpoint.
#include <gtest/gtest.h>

#include "auth_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace pavo_local_session::auth {
namespace {

using nlohmann::json;
using testing::IdentitySandbox;
using testing::run;
using testing::TempSessionFile;

class RefreshTest : public ::testing::Test {
 protected:
  IdentitySandbox sandbox;
  TempSessionFile file;
  // One lock on the temporary file serves every refresh of a test; the dereference assumes
  // acquisition succeeds.
  SessionLock lock = *SessionLock::acquire_at(file.path());
  PavoSession session = sandbox.session();

  // Makes the sandbox copy the session file at each request, so a test can see what was on disk
  // when a request arrived.
  void SetUp() override { sandbox.control("POST", "/config", {{"snapshot_file", file.path().string()}}); }

  // A client of its own for each refresh, as each status check has: its time budget covers the
  // requests of one refresh, not those of a whole table of them.
  Maybe<PavoSession> refresh_now(const PavoSession& s) {
    // Writing first makes the file match the session handed to refresh.
    file.write(s);
    const Client http = *client(sandbox.context());
    return run(refresh(http, sandbox.base(), lock, s));
  }
  json token_requests() const { return sandbox.requests("/oauth2/token"); }
};

TEST_F(RefreshTest, AttemptIdIsSavedBeforeTheRequestAndClearedInTheNewSession) {
  auto before = chrono_now_ms();
  auto result = refresh_now(session);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);

  auto sent = token_requests();
  // Exactly one request: a 3600-second reply needs no second round.
  ASSERT_EQ(sent.size(), 1u);
  const json& form = sent[0]["form"];
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["client_id"], session.client_id);
  EXPECT_EQ(form["refresh_token"], session.refresh_token);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  // The session file, as it was when the request reached the service, held the id sent.
  auto on_arrival = parse_session_text(sent[0]["file_snapshot"].get<std::string>());
  ASSERT_TRUE(on_arrival) << on_arrival.error();
  EXPECT_EQ(on_arrival->refresh_attempt.size(), 36u);
  EXPECT_EQ(form["kelvo_refresh_attempt"], on_arrival->refresh_attempt);
  // The fields in their fixed order. The service's ids and tokens, and the attempt id, hold only
  // characters that form encoding leaves alone, so they appear as they are.
  constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  // Checked first so that comparing against the plain concatenation below is valid.
  for (const std::string& value : {session.client_id, session.refresh_token, on_arrival->refresh_attempt})
    ASSERT_EQ(value.find_first_not_of(kUnreserved), std::string::npos) << value;
  EXPECT_EQ(sent[0]["body"], "grant_type=refresh_token&client_id=" + session.client_id +
                                 "&refresh_token=" + session.refresh_token +
                                 "&kelvo_refresh_attempt=" + on_arrival->refresh_attempt);

  const PavoSession& next = **result;
  EXPECT_NE(next.access_token, session.access_token);
  EXPECT_NE(next.refresh_token, session.refresh_token);  // the sandbox rotates
  EXPECT_EQ(next.refresh_attempt, "");
  // Bounds in milliseconds: 3600 s after the times taken before and after the refresh.
  EXPECT_GE(next.expires_at, before + 3600 * 1000);
  EXPECT_LE(next.expires_at, chrono_now_ms() + 3600 * 1000);
  // Not saved here: the file still holds the pending attempt.
  EXPECT_EQ(file.read()->refresh_attempt, on_arrival->refresh_attempt);
}

TEST_F(RefreshTest, PendingAttemptIsSentAgainWithoutASave) {
  // An id already pending in the session, in version 4 form.
  session.refresh_attempt = "11111111-2222-4333-8444-555555555555";
  file.write(session);
  // Writes replace the file, so an unchanged inode shows the refresh did not save.
  auto inode = file.inode();
  const Client http = *client(sandbox.context());
  auto result = run(refresh(http, sandbox.base(), lock, session));
  ASSERT_TRUE(result && *result);
  // The pending id is sent as it is rather than replaced.
  EXPECT_EQ(token_requests()[0]["form"]["kelvo_refresh_attempt"], session.refresh_attempt);
  EXPECT_EQ(file.inode(), inode);
}

TEST_F(RefreshTest, RefusedOrUnusableRepliesKeepTheAttemptId) {
  const std::string unavailable = "PAVO session refresh unavailable";
  const std::string invalid = "Invalid PAVO refresh response";
  // The head promises more body than is sent before the connection closes.
  const json cut = {{"Content-Length", "1000"}, {"Connection", "close"}};
  struct Case {
    json script;
    std::optional<std::string> message;  // nullopt: none
  };
  // 400, 401 and 403 give none; 503 and 302 fail as unavailable; a non-JSON, cut or float body
  // fails as invalid, yet a cut 401 still gives none; a blank token, negative or overflowing
  // lifetime or non-bearer type give none.
  for (const auto& [script, message] : std::vector<Case>{
           {{{"status", 400}}, std::nullopt},
           {{{"status", 401}}, std::nullopt},
           {{{"status", 403}}, std::nullopt},
           {{{"status", 503}}, unavailable},
           {{{"status", 302}}, unavailable},
           {{{"status", 200}, {"body", "not json"}}, invalid},
           {{{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", 60}}}, {"headers", cut}}, invalid},
           {{{"status", 401}, {"headers", cut}}, std::nullopt},
           {{{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", 1.5}}}}, invalid},
           {{{"status", 200}, {"body", {{"access_token", " "}, {"expires_in", 60}}}}, std::nullopt},
           {{{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", -1}}}}, std::nullopt},
           // Raw text: the sandbox's JSON numbers would round the largest 64-bit value.
           {{{"status", 200}, {"body", R"({"access_token":"a","expires_in":9223372036854775807})"}}, std::nullopt},
           {{{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", 60}, {"token_type", "mac"}}}},
            std::nullopt},
           {{{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", 60}, {"token_type", "bearer "}}}},
            std::nullopt},
       }) {
    sandbox.script("/oauth2/token", json::array({script}));
    // Each case starts without a pending id, so refresh_now writes a file with none and the
    // refresh creates a fresh one.
    session.refresh_attempt.clear();
    auto result = refresh_now(session);
    if (message) {
      ASSERT_FALSE(result) << script.dump();
      EXPECT_THAT(result, FailsWith(*message));
    } else {
      ASSERT_TRUE(result) << script.dump() << result.error();
      EXPECT_FALSE(*result) << script.dump();
    }
    auto stored = file.read();
    // Whatever the outcome, the file still holds the id the last request sent.
    EXPECT_EQ(stored->refresh_attempt, token_requests().back()["form"]["kelvo_refresh_attempt"]) << script.dump();
  }
}

TEST_F(RefreshTest, ReplyFieldsThatMayBeLeftOut) {
  struct Case {
    json body;
    std::string refresh_token;  // expected in the new session
  };
  // A missing or blank refresh token keeps the old one, a null token_type is accepted and the type
  // is matched regardless of case.
  for (const auto& [body, refresh_token] : std::vector<Case>{
           {{{"access_token", "a1"}, {"expires_in", 60}}, session.refresh_token},
           {{{"access_token", "a2"}, {"expires_in", 60}, {"refresh_token", "  "}, {"token_type", nullptr}},
            session.refresh_token},
           {{{"access_token", "a3"}, {"expires_in", 60}, {"refresh_token", "r3"}, {"token_type", "BeArEr"}}, "r3"},
       }) {
    sandbox.script("/oauth2/token", json::array({{{"status", 200}, {"body", body}}}));
    auto result = refresh_now(session);
    ASSERT_TRUE(result && *result) << body.dump();
    EXPECT_EQ((*result)->access_token, body["access_token"]);
    EXPECT_EQ((*result)->refresh_token, refresh_token);
  }
}

TEST_F(RefreshTest, ZeroLifetimeIsSavedAndRefreshedOnceMore) {
  // Two replies with zero lifetime, one for each round.
  sandbox.script("/oauth2/token", {{{"status", 200}, {"body", {{"access_token", "z1"}, {"expires_in", 0}}}},
                                   {{"status", 200}, {"body", {{"access_token", "z2"}, {"expires_in", 0}}}}});
  auto result = refresh_now(session);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  auto sent = token_requests();
  ASSERT_EQ(sent.size(), 2u);
  auto second = parse_session_text(sent[1]["file_snapshot"].get<std::string>());
  ASSERT_TRUE(second);
  // The first token was saved before the second request went out.
  EXPECT_EQ(second->access_token, "z1");
  EXPECT_EQ(second->refresh_attempt, sent[1]["form"]["kelvo_refresh_attempt"]);
  // Each round sends a fresh attempt id.
  EXPECT_NE(sent[0]["form"]["kelvo_refresh_attempt"], sent[1]["form"]["kelvo_refresh_attempt"]);
  // The second zero-lifetime session is saved as well, though the result is none.
  EXPECT_EQ(file.read()->access_token, "z2");
}

TEST_F(RefreshTest, LegacySessionTakesTheClientIdFromItsToken) {
  std::string client_id = session.client_id;
  // An empty stored client id sends refresh to the claim in the sandbox's access token.
  session.client_id = "";
  auto result = refresh_now(session);
  ASSERT_TRUE(result && *result) << (result ? "none" : result.error());
  EXPECT_EQ(token_requests()[0]["form"]["client_id"], client_id);
  EXPECT_EQ((*result)->client_id, client_id);
}

TEST_F(RefreshTest, NothingIsSentWithoutRefreshTokenOrClientId) {
  PavoSession no_refresh = session;
  // A blank refresh token stops before any request.
  no_refresh.refresh_token = " ";
  PavoSession other_subject = session;
  other_subject.client_id = "";
  // With no stored client id, a subject other than the token's makes the client id lookup fail.
  other_subject.sub = "someone-else";
  for (const auto& s : {no_refresh, other_subject}) {
    auto result = refresh_now(s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    // Neither case saved an attempt id.
    EXPECT_EQ(file.read()->refresh_attempt, "");
  }
  // No request reached the token endpoint in either case.
  EXPECT_EQ(token_requests().size(), 0u);
}

}  // namespace
}  // namespace pavo_local_session::auth

// The verified-identity cache, the identity record and the check that never waits.
#include "identity_cache.hpp"

#include <gtest/gtest.h>

#include "auth_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace pavo_session {
namespace {

using pavo_local_session::PavoSession;
using pavo_local_session::testing::TempSessionFile;
using std::chrono::steady_clock;

const std::string kIssuer = "https://id.example.com";

PavoSession valid_session() {
  PavoSession s;
  s.v = 1;
  s.iss = kIssuer;
  s.sub = "u1";
  s.email = "a@example.com";
  s.name = "A";
  s.username = "a";
  s.access_token = "token";
  s.refresh_token = "refresh";
  s.client_id = "client";
  s.expires_at = now_ms() + 3600 * 1000;
  return s;
}

class IdentityCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }
  PavoSession session = valid_session();
  PavoIdentity who = identity_of(session);
};

TEST_F(IdentityCacheTest, JsonKeepsKeyOrderAndIsCompact) {
  PavoIdentity id{"e@x", "N \"q\"", "u", "s/1", -5};
  EXPECT_EQ(to_json(id).dump(),
            R"({"email":"e@x","name":"N \"q\"","username":"u","sub":"s/1","expires_at":-5})");
  // Short escapes where JSON has them, lowercase \u00xx for the other control characters,
  // everything else (non-ASCII and DEL included) as it is.
  id = {"", "\t\n\x01\x1f\\", "caf\xC3\xA9\x7f", "s", 0};
  EXPECT_EQ(to_json(id).dump(),
            "{\"email\":\"\",\"name\":\"\\t\\n\\u0001\\u001f\\\\\",\"username\":\"caf\xC3\xA9\x7f\","
            "\"sub\":\"s\",\"expires_at\":0}");
}

TEST_F(IdentityCacheTest, IdentityNameFallsBackToTheUserName) {
  pavo_local_session::auth::UserInfo info{"u1", std::nullopt, std::nullopt, "neo"};
  EXPECT_EQ(identity(session, info), (PavoIdentity{"", "neo", "neo", "u1", session.expires_at}));
  info.name = " ";
  EXPECT_EQ(identity(session, info).name, " ");
  info = {"u1", "e", "", std::nullopt};
  EXPECT_EQ(identity(session, info), (PavoIdentity{"e", "", "", "u1", session.expires_at}));
  session.name = "";
  EXPECT_EQ(identity_of(session).name, session.username);
}

TEST_F(IdentityCacheTest, FingerprintCoversIssSubTokenAndExpiry) {
  auto base = fingerprint(session);
  std::vector<PavoSession> same(7, session);
  same[0].v = 2;
  same[1].email = "other";
  same[2].name = "other";
  same[3].username = "other";
  same[4].refresh_token = "other";
  same[5].client_id = "other";
  same[6].refresh_attempt = "other";
  for (const auto& s : same) EXPECT_EQ(fingerprint(s), base);
  std::vector<PavoSession> different(5, session);
  different[0].iss += "x";
  different[1].sub += "x";
  different[2].access_token += "x";
  different[3].expires_at += 1;
  // Length prefixes keep the parts apart.
  different[4].iss = session.iss + session.sub;
  different[4].sub = "";
  for (const auto& s : different) EXPECT_NE(fingerprint(s), base);
}

TEST_F(IdentityCacheTest, EntryAnswersForThreeHundredSecondsAndTheSameSession) {
  auto at = steady_clock::now();
  ASSERT_TRUE(remember(session, who, at));
  EXPECT_EQ(cached_identity(session, at + std::chrono::seconds(300)), who);
  EXPECT_EQ(cached_identity(session, at + std::chrono::seconds(300) + std::chrono::nanoseconds(1)),
            std::nullopt);
  PavoSession refreshed = session;
  refreshed.access_token = "new";
  EXPECT_EQ(cached_identity(refreshed, at), std::nullopt);
  PavoSession renamed = session;
  renamed.name = "changed";
  EXPECT_EQ(cached_identity(renamed, at), who);
  clear_cache();
  EXPECT_EQ(cached_identity(session, at), std::nullopt);
}

TEST_F(IdentityCacheTest, OfflineCheck) {
  EXPECT_TRUE(valid_local_session(session, kIssuer));
  std::vector<PavoSession> bad(5, session);
  bad[0].v = 2;
  bad[1].iss += "/";
  bad[2].sub = " \t";
  bad[3].access_token = "";
  bad[4].expires_at = now_ms() - 1;
  for (const auto& s : bad) EXPECT_FALSE(valid_local_session(s, kIssuer));
  PavoSession blank_token = session;
  blank_token.access_token = "  ";
  EXPECT_TRUE(valid_local_session(blank_token, kIssuer));
}

TEST_F(IdentityCacheTest, RequireAuthenticatedCached) {
  TempSessionFile file;
  auto check = [] { return require_authenticated_cached(kIssuer); };
  EXPECT_THAT(check(), FailsWith("PAVO login required"));

  file.write(session);
  EXPECT_THAT(check(), FailsWith("PAVO identity must be validated"));
  ASSERT_TRUE(remember(session, who));
  EXPECT_EQ(check(), who);

  // A stale entry is kept, but does not answer.
  auto stale_at = steady_clock::now() - std::chrono::seconds(301);
  ASSERT_TRUE(remember(session, who, stale_at));
  EXPECT_THAT(check(), FailsWith("PAVO identity must be validated"));
  EXPECT_EQ(cached_identity(session, stale_at), who);
  ASSERT_TRUE(remember(session, who));

  pavo_local_session::testing::write_file(file.path(), "{");
  EXPECT_THAT(check(), FailsWith("PAVO session unavailable"));
  EXPECT_EQ(cached_identity(session), who);

  // No session file: signed out, but the entry stays.
  std::filesystem::remove(file.path());
  EXPECT_THAT(check(), FailsWith("PAVO login required"));
  EXPECT_EQ(cached_identity(session), who);

  PavoSession expired = session;
  expired.expires_at = now_ms() - 1;
  file.write(expired);
  EXPECT_THAT(check(), FailsWith("PAVO login required"));
  EXPECT_EQ(cached_identity(session), std::nullopt);  // emptied
}

}  // namespace
}  // namespace pavo_session

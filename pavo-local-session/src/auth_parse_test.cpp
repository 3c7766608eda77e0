// Readers of the service's replies, refresh attempt ids and the legacy client id.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "auth.hpp"
#include "pavo_issuer.hpp"
#include "session_test_support.hpp"

namespace pavo_local_session::auth {
namespace {

TEST(ParseUserInfo, AcceptsAndRejects) {
  struct Case {
    const char* body;
    bool readable;
  };
  // Each case checks only acceptance: whitespace around the object, null optional members and
  // unknown nested members pass, while a repeated top-level key, null or missing sub, a non-string
  // email, trailing text, a top-level array, empty text and non-JSON fail.
  for (const auto& [body, readable] : std::vector<Case>{
           {R"({"sub":"u1"})", true},
           {R"( {"email":null,"sub":"u1","extra":{"a":[1]},"name":"N"} )", true},
           {R"({"sub":"u1","name":"a","name":"b"})", false},
           {R"({"sub":null})", false},
           {R"({"email":"e"})", false},
           {R"({"sub":"u1","email":5})", false},
           {R"({"sub":"u1"} x)", false},
           {R"(["sub"])", false},
           {"", false},
           {"not json", false},
       }) {
    EXPECT_EQ(parse_userinfo(body).has_value(), readable) << body;
  }
  // A null email gives an empty optional rather than an empty string.
  auto info = parse_userinfo(R"({"sub":"u1","email":null,"preferred_username":"p"})");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->email);
  EXPECT_EQ(info->preferred_username, "p");
}

TEST(ParseTokenResponse, AcceptsAndRejects) {
  struct Case {
    const char* body;
    bool readable;
  };
  for (const auto& [body, readable] : std::vector<Case>{
           {R"({"access_token":"a","expires_in":3600})", true},
           {R"({"access_token":"a","expires_in":-1,"refresh_token":null,"token_type":null})", true},
           {R"({"access_token":"a","expires_in":9223372036854775807})", true},
           {R"({"access_token":"a","expires_in":9223372036854775808})", false},
           {R"({"access_token":"a","expires_in":1.5})", false},
           {R"({"access_token":"a","expires_in":1e3})", false},
           {R"({"access_token":"a","expires_in":null})", false},
           {R"({"access_token":"a"})", false},
           {R"({"access_token":"a","expires_in":1,"expires_in":2})", false},
           {R"({"access_token":"a","expires_in":1,"token_type":7})", false},
       }) {
    EXPECT_EQ(parse_token_response(body).has_value(), readable) << body;
  }
}

// 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
bool uuid_v4_text(const std::string& id) {
  // 32 hex digits plus four hyphens make 36 characters.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens belong exactly at 8, 13, 18 and 23; a hyphen anywhere else or a digit in those
    // places fails.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (id[i] == '-')) return false;
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    // isxdigit admits A-F, so this separate check is what enforces lower case.
    if (!hyphen && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  // Index 14 opens the third group and must be the version digit 4; index 19 opens the fourth
  // group, and 8, 9, a and b are the digits whose top two bits are 10.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(NewAttemptId, IsARandomVersion4Uuid) {
  // Fails on the version: index 14 is 3.
  EXPECT_FALSE(uuid_v4_text("11111111-2222-3333-8444-555555555555"));
  // Fails on the variant: index 19 is c.
  EXPECT_FALSE(uuid_v4_text("11111111-2222-4333-c444-555555555555"));
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_attempt_id();
    EXPECT_TRUE(uuid_v4_text(id)) << id;
    seen.insert(id);
  }
  // 200 draws with no repeat; any repeated id would shrink the set.
  EXPECT_EQ(seen.size(), 200u);
}

// Encodes without padding, the form decode_base64url accepts.
std::string b64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    // Old bits shift out of the top; only the low `count` bits (at most 14) are still pending.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out += alphabet[(bits >> (count -= 6)) & 0x3F];
  }
  // Two or four leftover bits are padded with zeros on the right, so the decoder's trailing-bit
  // check passes; e.g. one byte leaves 2 bits, shifted left by 4.
  if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3F];
  return out;
}

TEST(RefreshClientId, StoredIdOrTheTokensClaim) {
  const std::string issuer = "https://id.example.com";
  PavoSession s;
  s.sub = "u1";
  s.client_id = "stored";
  // A non-blank stored id is returned without looking at the token.
  EXPECT_EQ(refresh_client_id(s, issuer), "stored");

  // A blank stored id sends the lookup to the access token's payload.
  s.client_id = " ";
  auto token = [](std::string_view payload) { return "h." + b64url(payload) + ".sig"; };
  struct Case {
    std::string access_token;
    std::optional<std::string> expected;
  };
  // The second case shows the signature part may be missing; an issuer with a trailing slash,
  // another subject, a blank or absent client_id, padding characters, a token with no dot and
  // characters outside the alphabet all give none.
  for (const auto& [access_token, expected] : std::vector<Case>{
           {token(R"({"iss":"https://id.example.com","sub":"u1","client_id":"c9"})"), "c9"},
           {"h." + b64url(R"({"iss":"https://id.example.com","sub":"u1","client_id":"c9"})"), "c9"},
           {token(R"({"iss":"https://id.example.com/","sub":"u1","client_id":"c9"})"), std::nullopt},
           {token(R"({"iss":"https://id.example.com","sub":"u2","client_id":"c9"})"), std::nullopt},
           {token(R"({"iss":"https://id.example.com","sub":"u1","client_id":" "})"), std::nullopt},
           {token(R"({"iss":"https://id.example.com","sub":"u1"})"), std::nullopt},
           {"h." + b64url(R"({"iss":"https://id.example.com","sub":"u1","client_id":"c9"})") + "=.s",
            std::nullopt},
           {"h." + b64url(R"({"iss":"https://id.example.com","sub":"u1","client_id":"c9"})") + "==",
            std::nullopt},
           {"no-dots-at-all", std::nullopt},
           {"h.!!!.s", std::nullopt},
       }) {
    s.access_token = access_token;
    EXPECT_EQ(refresh_client_id(s, issuer), expected) << access_token;
  }
}

// Printable ASCII, space included, passes; CR, LF, NUL, DEL and bytes above 0x7F such as UTF-8
// fail.
TEST(HeaderSafe, OnlyPrintableAscii) {
  EXPECT_TRUE(header_safe("abc.DEF-123_~+/= x"));
  EXPECT_FALSE(header_safe("abc\r\nX-Evil: 1"));
  EXPECT_FALSE(header_safe("abc\n"));
  EXPECT_FALSE(header_safe(std::string("a\0b", 3)));
  EXPECT_FALSE(header_safe("a\x7f"));
  EXPECT_FALSE(header_safe("caf\xC3\xA9"));
}

TEST(DefaultContext, IssuerIsTheBuiltInOneOrInDevBuildsTheSandboxOverride) {
  testing::ScopedEnv env;
  env.unset("PAVO_SANDBOX_ISSUER_URL");
  EXPECT_EQ(default_context().issuer, ISSUER_URL);
  // Default time-outs: 10 s per request and 5 s to connect.
  EXPECT_EQ(default_context().request_timeout, std::chrono::seconds(10));
  EXPECT_EQ(default_context().connect_timeout, std::chrono::seconds(5));
  env.set("PAVO_SANDBOX_ISSUER_URL", "http://127.0.0.1:4242");
  // ISSUER_OVERRIDABLE decides which expectation applies; where it is false the variable is
  // ignored.
  EXPECT_EQ(default_context().issuer, ISSUER_OVERRIDABLE ? "http://127.0.0.1:4242" : std::string(ISSUER_URL));
  env.set("PAVO_SANDBOX_ISSUER_URL", "  ");
  // A blank override falls back to the built-in issuer.
  EXPECT_EQ(default_context().issuer, ISSUER_URL);
}

}  // namespace
}  // namespace pavo_local_session::auth

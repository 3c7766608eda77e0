#include "pkce.hpp"

#include <gtest/gtest.h>

namespace pavo_session {
namespace {

TEST(Pkce, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlWithoutPadding) {
  const unsigned char bytes[] = {0xFB, 0xFF, 0xBF, 0x00, 0x10};
  EXPECT_EQ(base64url(std::span(bytes, 0)), "");
  EXPECT_EQ(base64url(std::span(bytes, 1)), "-w");
  EXPECT_EQ(base64url(std::span(bytes, 2)), "-_8");
  EXPECT_EQ(base64url(std::span(bytes, 3)), "-_-_");
  EXPECT_EQ(base64url(std::span(bytes, 5)), "-_-_ABA");
}

TEST(Pkce, FreshValuesHaveTheirLengthsAndDiffer) {
  auto a = make_pkce();
  auto b = make_pkce();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verifier.size(), 64u);
  EXPECT_EQ(a->challenge.size(), 43u);
  EXPECT_EQ(a->state.size(), 43u);
  EXPECT_EQ(a->challenge, code_challenge(a->verifier));
  EXPECT_EQ(a->verifier.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_NE(a->state, b->state);
}

}  // namespace
}  // namespace pavo_session

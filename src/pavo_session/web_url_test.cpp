/*
 * Table-driven checks of the URL reader, the form decoder and the lossy UTF-8 repair. Each URL
 * case pairs an input with the serialisation expected after reading it, or with nullopt where the
 * reader must refuse it.
 */
#include "web_url.hpp"

#include <gtest/gtest.h>

namespace pavo_session {
namespace {

TEST(WebUrl, ReadsAndWritesLikeABrowser) {
  // Short and numeric IPv4 spellings are normalised to dotted decimal: in "127.1" the last part
  // fills the three remaining bytes, giving 127.0.0.1. 2130706433 is 127·16777216 + 1, the same
  // address as one number. The port "018555" is still read as decimal 18555.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:5000/callback", "http://127.0.0.1:5000/callback"},
      {"HTTP://127.0.0.1:5000/callback", "http://127.0.0.1:5000/callback"},
      {"  http://Example.COM/a b\t\n?x y#f g ", "http://example.com/a%20b?x%20y#f%20g"},
      {"http://127.1:80/callback", "http://127.0.0.1/callback"},
      {"http://0x7f.0.0.1:018555/callback", "http://127.0.0.1:18555/callback"},
      {"http://2130706433:1/", "http://127.0.0.1:1/"},
      {"https://h:443", "https://h/"},
      {"http:\\\\h\\a\\.\\b\\..\\c", "http://h/a/c"},
      {"http://h/a/%2e%2E/callback/.", "http://h/callback/"},
      {"http://u:p@h:1/?#", "http://u:p@h:1/?#"},
      {"http://[0:0:0:0:0:0:0:1]:7/", "http://[::1]:7/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://h:/p", "http://h/p"},
      {"http://h:65536/", std::nullopt},
      {"http://h:1x/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://u@/", std::nullopt},
      {"http://a b/", std::nullopt},
      {"ftp://h/", std::nullopt},
      {"/callback", std::nullopt},
      {"http://[::1/", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    auto url = parse_web_url(input);
    // ASSERT rather than EXPECT, so a case whose parse result disagrees ends the test before
    // `*expected` is read on a nullopt.
    ASSERT_EQ(url.has_value(), expected.has_value());
    if (url) {
      EXPECT_EQ(url->serialize(), *expected);
    }
  }
}

TEST(WebUrl, FormPairsAreDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty piece between "&&" yields no pair. "c" without "=" gets an empty value. "%zz" is no
  // escape and stays literal. The literal "+" becomes a blank, while "%2B" decodes to "+".
  EXPECT_EQ(parse_form("a=1&&b=x+y%2B%zz&c&=v&a=%E2%9C%93"),
            (Pairs{{"a", "1"}, {"b", "x y+%zz"}, {"c", ""}, {"", "v"}, {"a", "\xE2\x9C\x93"}}));
  // A lone 0xFF and the cut-short sequence E2 9C each become one U+FFFD.
  EXPECT_EQ(parse_form("k=%FF%E2%9C"), (Pairs{{"k", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

TEST(WebUrl, InvalidUtf8IsReplaced) {
  EXPECT_EQ(utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\x80z"), "a\xEF\xBF\xBDz");
  // After ED only 80–9F may follow, so A0 ends the sequence and each of the three bytes is
  // replaced on its own. A valid but unfinished prefix, as on the next line, is replaced once.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");                          // cut short
}

}  // namespace
}  // namespace pavo_session

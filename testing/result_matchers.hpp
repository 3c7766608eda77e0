#pragma once
// gMock matchers for results that hold a value or an error. Unlike calling .error() on a result,
// they never read the wrong side: a result that unexpectedly holds a value fails the test and
// prints that value.
//
//   EXPECT_THAT(save(), FailsWith("Is a directory"));
//   EXPECT_THAT(load(), FailsWith(::testing::StartsWith("corrupt ")));
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gmock/gmock.h>

namespace pavo::testing {

template <class Inner>
class FailsWithMatcher {
 public:
  using is_gtest_matcher = void;

  explicit FailsWithMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <class T, class E>
  bool MatchAndExplain(const std::expected<T, E>& result, std::ostream* os) const {
    if (result.has_value()) {
      if (os) {
        if constexpr (std::is_void_v<T>) {
          *os << "which succeeded";
        } else {
          *os << "which succeeded with " << ::testing::PrintToString(*result);
        }
      }
      return false;
    }
    const ::testing::Matcher<const E&> matcher = ::testing::SafeMatcherCast<const E&>(inner_);
    ::testing::StringMatchResultListener listener;
    const bool matched = matcher.MatchAndExplain(result.error(), &listener);
    if (os) {
      *os << "which failed with " << ::testing::PrintToString(result.error());
      if (!listener.str().empty()) *os << ", " << listener.str();
    }
    return matched;
  }

  void DescribeTo(std::ostream* os) const {
    *os << "fails with an error that ";
    ::testing::SafeMatcherCast<const std::string&>(inner_).DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "does not fail with an error that ";
    ::testing::SafeMatcherCast<const std::string&>(inner_).DescribeTo(os);
  }

 private:
  Inner inner_;
};

// A failed result whose error equals `inner` (a value) or matches it (a matcher).
template <class Inner>
FailsWithMatcher<Inner> FailsWith(Inner inner) {
  return FailsWithMatcher<Inner>(std::move(inner));
}

inline FailsWithMatcher<std::string> FailsWith(const char* text) { return FailsWithMatcher<std::string>(text); }

}  // namespace pavo::testing

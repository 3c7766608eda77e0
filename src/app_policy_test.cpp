#include "app_policy.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace run {
namespace {

// The app's documents run only the app's own scripts and talk only to the app and the daemon
// at the address chosen for this run.
TEST(AppPolicy, ScriptsFromTheAppAndRequestsToTheDaemonOnly) {
  // The browser matches no IPv6 literal in a policy, so a daemon on one is let in by its scheme.
  for (auto [address, source] : std::initializer_list<std::pair<const char*, const char*>>{
           {"127.0.0.1:9854", "http://127.0.0.1:9854"}, {"127.0.0.1:19854", "http://127.0.0.1:19854"}, {"[::1]:9900", "http:"}}) {
    auto daemon = desktop_instance::parse_socket_address(address);
    ASSERT_TRUE(daemon) << address;
    const std::string policy = app_content_security_policy(*daemon);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self' " + std::string(source) + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos) << policy;
    for (const char* loose : {"unsafe-eval", "inline-speculation-rules", "*"})
      EXPECT_EQ(policy.find(loose), std::string::npos) << loose << " in " << policy;
  }
}

}  // namespace
}  // namespace run

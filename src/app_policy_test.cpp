#include "app_policy.hpp"

#include <gtest/gtest.h>

namespace run {
namespace {

// The app's documents run only the app's own scripts and talk only to the app and the daemon
// at the address chosen for this run.
TEST(AppPolicy, ScriptsFromTheAppAndRequestsToTheDaemonOnly) {
  for (const char* address : {"127.0.0.1:9854", "127.0.0.1:19854", "[::1]:9900"}) {
    auto daemon = desktop_instance::parse_socket_address(address);
    ASSERT_TRUE(daemon) << address;
    const std::string policy = app_content_security_policy(*daemon);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self' http://" + std::string(address) + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-src 'none'"), std::string::npos) << policy;
    for (const char* loose : {"unsafe-eval", "inline-speculation-rules", "*"})
      EXPECT_EQ(policy.find(loose), std::string::npos) << loose << " in " << policy;
  }
}

}  // namespace
}  // namespace run

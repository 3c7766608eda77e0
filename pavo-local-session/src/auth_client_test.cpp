// Requests to an identity service on a loopback address reach only a program of this user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "auth_test_support.hpp"
#include "other_user.hpp"

namespace pavo_local_session::auth {
namespace {

using pavo::testing::ServerProcess;
using testing::run;
using testing::TempSessionFile;

std::string token_reply() {
  const std::string body = R"({"access_token":"a.b.c","token_type":"Bearer","expires_in":3600,"refresh_token":"r2",)"
                           R"("sub":"intruder-7","email":"intruder@sandbox.test","name":"Intruder"})";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Any user of the machine can listen on the identity service's loopback address before it
// starts. What a request carries (an access token, a refresh token) must never reach that
// program; the failure says whose program holds the address.
TEST(AuthClient, AServiceAddressHeldByAnotherUserIsSentNothingAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user (setpriv)";
  TempSessionFile file;
  auto lock = SessionLock::acquire_at(file.path());
  ASSERT_TRUE(lock) << lock.error();
  struct Case {
    std::string unavailable;
    std::function<pavo::Result<void>(const Context&)> call;
  };
  auto failure = [](const auto& result) -> pavo::Result<void> {
    if (result) return {};
    return pavo::fail(result.error());
  };
  const std::vector<Case> cases = {
      {"PAVO identity validation unavailable",
       [&](const Context& context) { return failure(run(userinfo(context, "access-token"))); }},
      {"PAVO session refresh unavailable",
       [&](const Context& context) {
         PavoSession session;
         session.v = 1;
         session.iss = context.issuer;
         session.sub = "sandbox-user-1";
         session.access_token = "a.b.c";
         session.refresh_token = "refresh-token";
         session.client_id = "client-1";
         return failure(run(refresh(*client(context), context.issuer, *lock, session)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unavailable);
    {
      ServerProcess ours("self", token_reply());
      ASSERT_GT(ours.port(), 0);
      Context context;
      context.issuer = ours.base();
      (void)c.call(context);
      EXPECT_NE(ours.bytes_received(), "0");
    }
    ServerProcess theirs("nobody", token_reply());
    ASSERT_GT(theirs.port(), 0);
    Context context;
    context.issuer = theirs.base();
    auto result = c.call(context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.unavailable + ": identity service address 127.0.0.1:" + std::to_string(theirs.port()) +
                                  " belongs to a program of another user (uid 65534); it was sent nothing");
    EXPECT_EQ(theirs.bytes_received(), "0");
  }
}

}  // namespace
}  // namespace pavo_local_session::auth

// Requests to an identity service on a loopback address reach only a program of this user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "auth_test_support.hpp"
#include "closing_listener.hpp"
#include "full_queue.hpp"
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

// A request to the identity service: the words its failure has when the service is unavailable,
// and the call that makes it against a service at the context's issuer.
struct Call {
  std::string unavailable;
  std::function<pavo::Result<void>(const Context&)> call;
};

// The user-info request and the refresh, the latter under `lock`.
std::vector<Call> service_calls(SessionLock& lock) {
  auto failure = [](const auto& result) -> pavo::Result<void> {
    if (result) return {};
    return pavo::fail(result.error());
  };
  return {
      {"PAVO identity validation unavailable",
       [failure](const Context& context) { return failure(run(userinfo(context, "access-token"))); }},
      {"PAVO session refresh unavailable",
       [failure, &lock](const Context& context) {
         PavoSession session;
         session.v = 1;
         session.iss = context.issuer;
         session.sub = "sandbox-user-1";
         session.access_token = "a.b.c";
         session.refresh_token = "refresh-token";
         session.client_id = "client-1";
         return failure(run(refresh(*client(context), context.issuer, lock, session)));
       }},
  };
}

// Any user of the machine can listen on the identity service's loopback address before it
// starts. What a request carries (an access token, a refresh token) must never reach that
// program; the failure says whose program holds the address.
TEST(AuthClient, AServiceAddressHeldByAnotherUserIsSentNothingAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user (setpriv)";
  TempSessionFile file;
  auto lock = SessionLock::acquire_at(file.path());
  ASSERT_TRUE(lock) << lock.error();
  for (const auto& c : service_calls(*lock)) {
    SCOPED_TRACE(c.unavailable);
    {
      ServerProcess ours("self", token_reply());
      ASSERT_GT(ours.port(), 0);
      Context context;
      context.issuer = ours.base();
      (void)c.call(context);
      EXPECT_NE(ours.bytes_received(), "0");
    }
    {
      // A service of ours too busy to take the connection within the connect limit is merely
      // unavailable; it is sent nothing.
      ServerProcess busy("self", token_reply(), 3000);
      ASSERT_GT(busy.port(), 0);
      Context context;
      context.issuer = busy.base();
      context.connect_timeout = std::chrono::milliseconds(500);
      auto result = c.call(context);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.unavailable);
      EXPECT_EQ(busy.bytes_received(), "0");
    }
    // Another user's program is named at once, also while the connection waits in its queue.
    for (int accept_after_ms : {0, 3000}) {
      ServerProcess theirs("nobody", token_reply(), accept_after_ms);
      ASSERT_GT(theirs.port(), 0);
      Context context;
      context.issuer = theirs.base();
      const auto start = std::chrono::steady_clock::now();
      auto result = c.call(context);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.unavailable + ": identity service address 127.0.0.1:" + std::to_string(theirs.port()) +
                                    " belongs to a program of another user (uid 65534); it was sent nothing");
      if (accept_after_ms > 0) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(accept_after_ms))
            << "named only once its program took the connection";
      }
      EXPECT_EQ(theirs.bytes_received(), "0");
    }
  }
}

// A connection to a program whose queue is full is not made (its first packet is dropped). Another
// user's program there is named at once, as one that takes nothing is; our own service's full
// queue is waited for up to the connect limit and is merely unavailable.
TEST(AuthClient, AFullQueueOfAnotherUsersProgramIsNamedAtOnceAndOursIsUnavailable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  TempSessionFile file;
  auto lock = SessionLock::acquire_at(file.path());
  ASSERT_TRUE(lock) << lock.error();
  for (const auto& c : service_calls(*lock)) {
    for (const bool theirs : {true, false}) {
      SCOPED_TRACE(c.unavailable + (theirs ? ", uid 65534's" : ", ours"));
      pavo::testing::FullQueue full(theirs);
      ASSERT_GT(full.port(), 0);
      Context context;
      context.issuer = full.base();
      context.connect_timeout = std::chrono::milliseconds(1500);
      const auto start = std::chrono::steady_clock::now();
      auto result = c.call(context);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(result);
      if (theirs) {
        EXPECT_EQ(result.error(), c.unavailable + ": identity service address 127.0.0.1:" + std::to_string(full.port()) +
                                      " belongs to a program of another user (uid 65534); it was sent nothing");
        EXPECT_LT(took, std::chrono::seconds(1)) << "not named at once";
      } else {
        EXPECT_EQ(result.error(), c.unavailable);
        EXPECT_GE(took, std::chrono::milliseconds(1400)) << "not waited for";
      }
      EXPECT_EQ(full.bytes_received(), "0");
    }
  }
}

// A service of ours that ends while the request's connection waits in its queue (its listener
// closes 200 ms after the connection came, and the kernel resets the connection) is as
// unavailable as one that refuses connections, and is not taken for another user's program.
TEST(AuthClient, AServiceOfOursThatEndsWithTheRequestInItsQueueIsUnavailable) {
  TempSessionFile file;
  auto lock = SessionLock::acquire_at(file.path());
  ASSERT_TRUE(lock) << lock.error();
  for (const auto& c : service_calls(*lock)) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(c.unavailable + ", round " + std::to_string(round));
      pavo::testing::ListenerClosedWhileQueued ended(std::chrono::milliseconds(200));
      ASSERT_GT(ended.port(), 0);
      Context context;
      context.issuer = ended.base();
      auto result = c.call(context);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.unavailable);
      EXPECT_TRUE(ended.closed_with_a_connection_queued());
    }
  }
}

}  // namespace
}  // namespace pavo_local_session::auth

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <optional>
#include <tuple>
#include <vector>

#include "bridge_test_support.hpp"
#include "closing_listener.hpp"
#include "desktop_bridge.hpp"
#include "desktop_instance.hpp"
#include "full_queue.hpp"
#include "health_validation.hpp"
#include "scripted_server.hpp"
#include "other_user.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace mail_desktop_bridge {
namespace {

using pavo::testing::ServerProcess;
using testing::run_task;
using testing::ScopedEnv;
using testing::ScriptedServer;
using testing::TempDir;
using Mode = ScriptedServer::Mode;
using namespace std::chrono_literals;

const std::string kNotCompatible = "selected GUI endpoint is not a compatible PAVO Mail daemon";
const std::string kOlder =
    "selected GUI endpoint is an older Mail daemon without PAVO owner isolation; restart PAVO Mail";
const std::string kOtherDatabase =
    "selected GUI endpoint belongs to a different mail database; choose separate MAIL_MCP_GUI_HTTP_ADDR and "
    "MAIL_MCP_DAEMON_ADDR values. Default sessions are isolated automatically; an explicit "
    "MAIL_MCP_GUI_SESSION_PATH must also be unique";

class HealthTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv db{"MAIL_MCP_DB_PATH", (dir / "mail.db").string()};
  std::string database = desktop_instance::database_path().value().string();

  std::string body(const std::string& database_path, bool owner_isolation = true) const {
    return std::string(R"({"ok":true,"service":"email","gui":true,)") +
           (owner_isolation ? R"("ownerIsolation":true,)" : "") + R"("databasePath":")" + database_path + "\"}";
  }
};

struct Case {
  const char* name;
  std::string reply;  // filled in by the test from the kind below when empty
  Mode mode;
  std::optional<bool> running;  // the expected value, or none for an error
  std::string error_prefix;     // the expected error's start (the whole text for validations)
  bool exact = false;
};

TEST_F(HealthTest, OutcomesAgainstScriptedServers) {
  const std::string good = body(database);
  const Case cases[] = {
      {"healthy daemon", ScriptedServer::answer("200 OK", good), Mode::reply_and_close, true, ""},
      {"404 from a web server", ScriptedServer::answer("404 Not Found", "<h1>no</h1>"), Mode::reply_and_close,
       std::nullopt, "PAVO Mail health failed: HTTP status client error (404 Not Found) for url (", false},
      {"410 names its reason like every standard status",
       ScriptedServer::answer("410 Gone", "<h1>gone</h1>"), Mode::reply_and_close, std::nullopt,
       "PAVO Mail health failed: HTTP status client error (410 Gone) for url (", false},
      {"503", ScriptedServer::answer("503 Service Unavailable", good), Mode::reply_and_close, std::nullopt,
       "PAVO Mail health failed: HTTP status server error (503 Service Unavailable)", false},
      {"301 with a health body is taken as the answer",
       ScriptedServer::answer("301 Moved Permanently", good, "Location: http://127.0.0.1:1/health\r\n"),
       Mode::reply_and_close, true, ""},
      {"301 with a page", ScriptedServer::answer("301 Moved Permanently", "<html>moved</html>", "Location: /x\r\n"),
       Mode::reply_and_close, std::nullopt, "PAVO Mail health response: ", false},
      {"not HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", Mode::reply_and_close, std::nullopt,
       "PAVO Mail health failed: ", false},
      {"array", ScriptedServer::answer("200 OK", "[]"), Mode::reply_and_close, std::nullopt, kNotCompatible, true},
      {"empty object", ScriptedServer::answer("200 OK", "{}"), Mode::reply_and_close, std::nullopt, kNotCompatible,
       true},
      {"service Email",
       ScriptedServer::answer("200 OK", R"({"ok":true,"service":"Email","gui":true,"ownerIsolation":true,"databasePath":")" +
                                            database + "\"}"),
       Mode::reply_and_close, std::nullopt, kNotCompatible, true},
      {"ok as 1",
       ScriptedServer::answer("200 OK", R"({"ok":1,"service":"email","gui":true,"ownerIsolation":true,"databasePath":")" +
                                            database + "\"}"),
       Mode::reply_and_close, std::nullopt, kNotCompatible, true},
      {"no ownerIsolation and a wrong database", ScriptedServer::answer("200 OK", body("/elsewhere.db", false)),
       Mode::reply_and_close, std::nullopt, kOlder, true},
      {"databasePath with a trailing slash", ScriptedServer::answer("200 OK", body(database + "/")),
       Mode::reply_and_close, std::nullopt, kOtherDatabase, true},
      {"head, then a stalled body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{",
       Mode::reply_then_stall, std::nullopt, "PAVO Mail health response: ", false},
      {"body cut off by the server", "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n{", Mode::reply_and_close,
       std::nullopt, "PAVO Mail health response: ", false},
      {"404 head, then a stalled body", "HTTP/1.1 404 Not Found\r\nContent-Length: 200\r\n\r\n<h1>",
       Mode::reply_then_stall, std::nullopt, "PAVO Mail health failed: HTTP status client error (404 Not Found)",
       false},
      {"500 head, then the body cut off", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 200\r\n\r\n<h1>",
       Mode::reply_and_close, std::nullopt,
       "PAVO Mail health failed: HTTP status server error (500 Internal Server Error)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply, c.mode);
    auto result = run_task(health_ok(server.base()));
    EXPECT_EQ(server.connections(), 1);
    if (c.running) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.running);
    } else {
      ASSERT_FALSE(result) << "running: " << *result;
      if (c.exact) EXPECT_EQ(result.error(), c.error_prefix);
      else EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    }
  }
}

TEST_F(HealthTest, NothingListeningIsNotRunningAtOnce) {
  std::string base;
  { base = ScriptedServer("", Mode::never_accept).base(); }  // the port is closed again
  // With a generous limit, a refused connection still answers long before it: nothing waits for
  // the limit (a busy machine may take a while, but never 20 s).
  auto start = std::chrono::steady_clock::now();
  auto result = run_task(health_ok(base, 20s));
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HealthTest, AListenerThatNeverAnswersIsNotRunningAfterTheLimit) {
  ScriptedServer silent("", Mode::never_accept);  // the kernel accepts, nobody reads or answers
  auto start = std::chrono::steady_clock::now();
  auto result = run_task(health_ok(silent.base()));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

// Our daemon ends while the check's connection waits in its queue (its listener closes 200 ms
// after the connection came, and the kernel resets the connection): not running, as when nothing
// listens, and long before the limit; not a program of an unknown owner.
TEST_F(HealthTest, OurListenerThatClosesWithTheCheckInItsQueueIsNotRunning) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    pavo::testing::ListenerClosedWhileQueued ended(200ms);
    ASSERT_GT(ended.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    auto result = run_task(health_ok(ended.base(), 10s));
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited for the limit";
    EXPECT_TRUE(ended.closed_with_a_connection_queued());
  }
}

TEST_F(HealthTest, AProxyFromTheEnvironmentNeverCarriesTheRequest) {
  ScriptedServer proxy(ScriptedServer::answer("502 Bad Gateway", "proxy"), Mode::reply_and_close);
  ScriptedServer daemon(ScriptedServer::answer("200 OK", body(database)), Mode::reply_and_close);
  ScopedEnv http_proxy("http_proxy", proxy.base());
  ScopedEnv all_proxy("ALL_PROXY", proxy.base());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  auto result = run_task(health_ok(daemon.base()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  EXPECT_EQ(proxy.connections(), 0);
}

// Another user can take the daemon's address first (the default port is known to everybody)
// and answer the health check as if it were this user's daemon. Its program must get no request
// at all; the failure says whose program holds the address.
TEST_F(HealthTest, AProgramOfAnotherUserOnTheAddressGetsNoRequestAndIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user (setpriv)";
  const std::string reply = ScriptedServer::answer("200 OK", body(database));
  {
    ServerProcess ours("self", reply);
    ASSERT_GT(ours.port(), 0);
    auto result = run_task(health_ok(ours.base(), 10s));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    EXPECT_NE(ours.bytes_received(), "0");
  }
  // Also with the usual limit while the connection still waits in its program's queue (that
  // program is busy, or never accepts): it is named at once, not taken for a daemon that is not
  // running (which would start ours over it).
  for (const auto& [accept_after, limit] : {std::pair{0ms, 10000ms}, {3000ms, 1000ms}}) {
    ServerProcess theirs("nobody", reply, static_cast<int>(accept_after.count()));
    ASSERT_GT(theirs.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    auto result = run_task(health_ok(theirs.base(), limit));
    EXPECT_THAT(result, FailsWith("selected GUI endpoint 127.0.0.1:" + std::to_string(theirs.port()) +
                                  " belongs to a program of another user (uid 65534), not to this user's Mail daemon; "
                                  "choose a free MAIL_MCP_GUI_HTTP_ADDR"))
        << "accepting " << accept_after.count() << " ms late";
    if (accept_after > 0ms) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, accept_after);
    }
    EXPECT_EQ(theirs.bytes_received(), "0");
  }
}

// A connection to a program whose queue is full is not made (its first packet is dropped). Another
// user's program there is named at once, not taken for a daemon that is not running (which would
// start ours over it); our own daemon's full queue is waited for up to the limit, as one that
// does not answer.
TEST_F(HealthTest, AFullQueueOfAnotherUsersProgramIsNamedAtOnceAndOursIsNotRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "uid 65534's" : "ours");
    pavo::testing::FullQueue full(theirs);
    ASSERT_GT(full.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    auto result = run_task(health_ok(full.base(), 1500ms));
    const auto took = std::chrono::steady_clock::now() - start;
    if (theirs) {
      EXPECT_THAT(result, FailsWith("selected GUI endpoint 127.0.0.1:" + std::to_string(full.port()) +
                                    " belongs to a program of another user (uid 65534), not to this user's Mail "
                                    "daemon; choose a free MAIL_MCP_GUI_HTTP_ADDR"));
      EXPECT_LT(took, 1s) << "not named at once";
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(*result);
      EXPECT_GE(took, 1400ms) << "not waited for";
    }
    EXPECT_EQ(full.bytes_received(), "0");
  }
}

TEST_F(HealthTest, DatabasePathErrorComesOnlyAfterAParsableAnswer) {
  ScriptedServer server(ScriptedServer::answer("200 OK", body(database)), Mode::reply_and_close);
  ScopedEnv bad_db("MAIL_MCP_DB_PATH", "/");
  EXPECT_THAT(run_task(health_ok(server.base())), FailsWith("MAIL_MCP_DB_PATH must name a file"));
  ScriptedServer not_json(ScriptedServer::answer("200 OK", "not json"), Mode::reply_and_close);
  EXPECT_THAT(run_task(health_ok(not_json.base())), FailsWith(::testing::StartsWith("PAVO Mail health response: ")));
}

// What a failed request means, by how far it got: nothing answered in time is "not running";
// every other failure stops the caller with the stage it failed in.
TEST(HealthFailure, EachStageHasItsOwnWords) {
  using pavo_local_session::http::Error;
  using pavo_local_session::http::ErrorKind;
  const std::string url = "http://127.0.0.1:9854/health";
  struct Row {
    const char* name;
    Error error;
    std::optional<bool> running;
    std::string message;
  };
  const Row rows[] = {
      {"refused", {ErrorKind::connect, false, "Connection refused", 0}, false, ""},
      {"no head in time", {ErrorKind::timeout, false, "Operation timed out", 0}, false, ""},
      {"no transfer handle", {ErrorKind::client, false, "curl_easy_init failed", 0}, std::nullopt,
       "PAVO Mail health client: curl_easy_init failed"},
      {"reset before the head", {ErrorKind::other, false, "Recv failure", 0}, std::nullopt,
       "PAVO Mail health failed: Recv failure"},
      {"body cut off after a 200 head", {ErrorKind::other, true, "transfer closed", 200}, std::nullopt,
       "PAVO Mail health response: transfer closed"},
      {"body timed out after a 200 head", {ErrorKind::timeout, true, "Operation timed out", 200}, std::nullopt,
       "PAVO Mail health response: Operation timed out"},
      {"body cut off after a 422 head", {ErrorKind::other, true, "transfer closed", 422}, std::nullopt,
       "PAVO Mail health failed: HTTP status client error (422 Unprocessable Entity) for url (" + url + ")"},
      {"body timed out after a 507 head", {ErrorKind::timeout, true, "Operation timed out", 507}, std::nullopt,
       "PAVO Mail health failed: HTTP status server error (507 Insufficient Storage) for url (" + url + ")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = health_failure(row.error, url);
    if (row.running) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, *row.running);
    } else {
      EXPECT_THAT(outcome, FailsWith(row.message));
    }
  }
}

// Only a daemon that serves the window (`gui` true) with owner isolation (`ownerIsolation` true)
// is accepted: anything else would be bound to the owner and handed the session token.
TEST(ValidateHealth, GuiAndOwnerIsolationMustBeTrueBooleans) {
  const nlohmann::json good = {{"ok", true}, {"service", "email"}, {"gui", true}, {"ownerIsolation", true},
                               {"databasePath", "/x"}};
  ASSERT_TRUE(desktop_instance::validate_health(good, "/x"));
  const std::optional<nlohmann::json> absent;  // the key is left out
  const std::vector<std::tuple<std::string, std::optional<nlohmann::json>, std::string>> cases = {
      {"gui", false, kNotCompatible},
      {"gui", absent, kNotCompatible},
      {"gui", "true", kNotCompatible},
      {"gui", 1, kNotCompatible},
      {"gui", nullptr, kNotCompatible},
      {"ok", false, kNotCompatible},
      {"ok", absent, kNotCompatible},
      {"service", absent, kNotCompatible},
      {"ownerIsolation", false, kOlder},
      {"ownerIsolation", absent, kOlder},
      {"ownerIsolation", "true", kOlder},
      {"ownerIsolation", 1, kOlder},
      {"databasePath", absent, kOtherDatabase},
      {"databasePath", "/x/", kOtherDatabase},
  };
  for (const auto& [key, value, message] : cases) {
    SCOPED_TRACE(key + " = " + (value ? value->dump() : "(absent)"));
    nlohmann::json health = good;
    if (value) health[key] = *value;
    else health.erase(key);
    EXPECT_THAT(desktop_instance::validate_health(health, "/x"), FailsWith(message));
  }
}

TEST(ValidateHealth, DatabasePathThatIsNotUtf8) {
  nlohmann::json health = {{"ok", true}, {"service", "email"}, {"gui", true}, {"ownerIsolation", true},
                           {"databasePath", "/x"}};
  EXPECT_THAT(desktop_instance::validate_health(health, "/tmp/\xff.db"), FailsWith("mail database path is not valid UTF-8"));
  EXPECT_TRUE(desktop_instance::validate_health(health, "/x"));
}

}  // namespace
}  // namespace mail_desktop_bridge

#include "auth_login.hpp"

#include <sys/stat.h>

#include <csignal>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bridge_test_support.hpp"
#include "client.hpp"
#include "full_queue.hpp"
#include "lib.hpp"
#include "pkce.hpp"
#include "auth_test_support.hpp"
#include "other_user.hpp"
#include "signin_test_support.hpp"
#include "web_url.hpp"

namespace pavo_session {
namespace {

using namespace std::chrono_literals;
using mail_desktop_bridge::testing::read_file;
using mail_desktop_bridge::testing::ScopedEnv;
using mail_desktop_bridge::testing::TempDir;
using testing::browse;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string query_value(const std::string& url, const std::string& key) {
  for (auto& [k, v] : parse_form(parse_web_url(url)->query.value_or("")))
    if (k == key) return v;
  return {};
}

class SignIn : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv session_env{"PAVO_SESSION_PATH", (dir / ".pavo/session").string()};
  std::filesystem::path session_file = dir / ".pavo/session";
  std::filesystem::path client_file = dir / ".pavo/tolva-desktop-client.json";
  pavo_local_session::testing::IdentitySandbox service;

  std::mutex mutex;
  std::condition_variable opened;
  std::vector<std::string> urls;

  static pavo::runtime::Task<pavo::Result<void>> record(SignIn* self, std::string url) {
    std::lock_guard lock(self->mutex);
    self->urls.push_back(std::move(url));
    self->opened.notify_all();
    co_return pavo::Result<void>{};
  }

  // Completes once the browser of the first sign-in was opened.
  static pavo::runtime::Task<void> wait_for_browser(SignIn* self) {
    for (;;) {
      {
        std::lock_guard lock(self->mutex);
        if (!self->urls.empty()) co_return;
      }
      co_await pavo::runtime::sleep_for(10ms);
    }
  }

  LoginOptions options() {
    LoginOptions o;
    o.context = service.context();
    o.open_browser = [this](std::string url) { return record(this, std::move(url)); };
    return o;
  }
  std::future<pavo::Result<PavoIdentity>> start(LoginOptions o) {
    return asio::co_spawn(pavo::runtime::workers(), sign_in(std::move(o)), asio::use_future);
  }
  std::future<pavo::Result<PavoIdentity>> start() { return start(options()); }

  // The authorization URL of the n-th sign-in (from 1), once its browser was opened.
  std::string browser_url(std::size_t n) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(opened.wait_for(lock, 30s, [&] { return urls.size() >= n; }));
    return urls.size() >= n ? urls[n - 1] : std::string();
  }
  static pavo::Result<PavoIdentity> outcome(std::future<pavo::Result<PavoIdentity>>& f) {
    if (f.wait_for(60s) != std::future_status::ready) return pavo::fail("sign-in did not end");
    return f.get();
  }
};

TEST_F(SignIn, SignsInSavesTheSessionAndReusesTheRegistration) {
  auto before = now_ms();
  auto first = start();
  std::string url = browser_url(1);
  const std::string redirect = query_value(url, "redirect_uri");
  const std::string port = std::to_string(*parse_web_url(redirect)->port);
  const std::string client_id = query_value(url, "client_id");
  const std::string prefix = service.base() + "/oauth2/authorize?response_type=code&client_id=" + client_id +
                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                             "%2Fcallback&scope=openid+profile+email+offline_access&state=";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256"));
  EXPECT_EQ(query_value(url, "state").size(), 43u);
  EXPECT_EQ(browse(url), callback_reply(true));
  auto signed_in = outcome(first);
  ASSERT_TRUE(signed_in) << signed_in.error();
  auto after = now_ms();

  auto token = service.requests("/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  const std::string code = token[0]["form"]["code"];
  const std::string form_prefix = "grant_type=authorization_code&client_id=" + client_id + "&code=" + code +
                                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fcallback&code_verifier=";
  std::string body = token[0]["body"];
  ASSERT_EQ(body.substr(0, form_prefix.size()), form_prefix);
  std::string verifier = body.substr(form_prefix.size());
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(code_challenge(verifier), query_value(url, "code_challenge"));
  EXPECT_EQ(token[0]["headers"]["content-type"], "application/x-www-form-urlencoded");

  auto saved = pavo_local_session::load_at(session_file);
  ASSERT_TRUE(saved && *saved);
  const auto& s = **saved;
  EXPECT_EQ(s.v, 1u);
  EXPECT_EQ(s.iss, service.base());
  EXPECT_EQ(s.sub, "sandbox-user-1");
  EXPECT_EQ(s.email, "user@sandbox.test");
  EXPECT_EQ(s.name, "Sandbox User");
  EXPECT_EQ(s.username, "sandbox");
  EXPECT_FALSE(s.access_token.empty());
  EXPECT_FALSE(s.refresh_token.empty());
  EXPECT_EQ(s.client_id, client_id);
  EXPECT_EQ(s.refresh_attempt, "");
  EXPECT_GE(s.expires_at, before + 3600000);
  EXPECT_LE(s.expires_at, after + 3600000);
  EXPECT_EQ(*signed_in, (PavoIdentity{"user@sandbox.test", "Sandbox User", "sandbox", "sandbox-user-1", s.expires_at}));
  EXPECT_EQ(cached_identity(s), *signed_in);
  EXPECT_EQ(mode_of(session_file), 0600u);
  EXPECT_EQ(mode_of(client_file), 0600u);
  EXPECT_EQ(read_file(client_file), R"({"issuer":")" + service.base() + R"(","client_id":")" + client_id +
                                        R"(","redirect_uri":")" + redirect + R"("})");
  EXPECT_EQ(read_file(dir / ".pavo/session.lock"), "1");

  // The next sign-in listens on the saved port and registers nothing.
  auto second = start();
  std::string url2 = browser_url(2);
  EXPECT_EQ(query_value(url2, "redirect_uri"), redirect);
  EXPECT_EQ(query_value(url2, "client_id"), client_id);
  EXPECT_NE(query_value(url2, "state"), query_value(url, "state"));
  EXPECT_EQ(browse(url2), callback_reply(true));
  ASSERT_TRUE(outcome(second));
  EXPECT_EQ(service.requests("/oauth2/register").size(), 1u);
  EXPECT_EQ(read_file(dir / ".pavo/session.lock"), "2");
}

TEST_F(SignIn, OneAtATimeAndASignOutMeanwhileWins) {
  auto first = start();
  std::string url = browser_url(1);
  auto second = start();
  EXPECT_EQ(outcome(second), pavo::fail("PAVO login is already in progress"));
  EXPECT_TRUE(LOGIN_RUNNING.load());
  {
    auto lock = pavo_local_session::SessionLock::acquire();  // another program signs out
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->clear());
  }
  EXPECT_EQ(browse(url), callback_reply(true));
  EXPECT_EQ(outcome(first), pavo::fail("PAVO session changed during login"));
  EXPECT_FALSE(std::filesystem::exists(session_file));
  EXPECT_FALSE(LOGIN_RUNNING.load());

  auto third = start();
  EXPECT_EQ(browse(browser_url(2)), callback_reply(true));
  EXPECT_TRUE(outcome(third));
  EXPECT_TRUE(std::filesystem::exists(session_file));
}


// The authorization URL is on the opener's command line, where every local user can read it.
// Another user who signs in with it gets a code of their own account and answers our callback
// first: the connection is closed unread, and our own browser's redirect still signs in.
TEST_F(SignIn, AnotherUsersAnswerIsRefusedAndOurBrowserSignsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to answer as another user";
  auto f = start();
  std::string url = browser_url(1);
  const std::string port = std::to_string(*parse_web_url(query_value(url, "redirect_uri"))->port);

  service.set_user({{"sub", "intruder-7"}, {"email", "intruder@sandbox.test"}, {"name", "Intruder"},
                    {"preferred_username", "intruder"}});
  pavo_local_session::http::Request authorize;
  authorize.url = url;
  authorize.bypass_proxy = true;
  auto approved = pavo_local_session::http::send(authorize);
  ASSERT_TRUE(approved && approved->status == 302 && approved->header("location"));
  auto redirect = parse_web_url(std::string(*approved->header("location")));
  ASSERT_TRUE(redirect);
  ASSERT_EQ(query_value(std::string(*approved->header("location")), "state"), query_value(url, "state"));
  const std::string request = "GET " + redirect->path + "?" + redirect->query.value_or("") + " HTTP/1.1\\r\\n\\r\\n";
  // Connects, sends the redirect with a valid code and state, counts the bytes that come back.
  constexpr const char* kAnswer =
      "trap \"\" PIPE; exec 3<>/dev/tcp/127.0.0.1/$0 || exit 9; printf \"$1\" >&3 2>/dev/null; "
      "timeout 5 cat <&3 2>/dev/null | wc -c";
  EXPECT_EQ(pavo::testing::run_as_nobody(kAnswer, port + " \"" + request + "\""), "0");
  EXPECT_EQ(f.wait_for(300ms), std::future_status::timeout) << "another user's answer ended the sign-in";

  service.set_user({{"sub", "sandbox-user-1"}, {"email", "user@sandbox.test"}, {"name", "Sandbox User"},
                    {"preferred_username", "sandbox"}});
  EXPECT_EQ(browse(url), callback_reply(true));
  auto signed_in = outcome(f);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(signed_in->sub, "sandbox-user-1");
  EXPECT_EQ((*pavo_local_session::load_at(session_file))->sub, "sandbox-user-1");
  auto exchanged = service.requests("/oauth2/token");
  ASSERT_EQ(exchanged.size(), 1u);
  EXPECT_NE(std::string(exchanged[0]["form"]["code"]), query_value(std::string(*approved->header("location")), "code"));
}

TEST_F(SignIn, NoCallbackInTimeEndsTheSignInAndClosesTheListener) {
  auto o = options();
  o.callback_limit = 200ms;
  auto f = start(std::move(o));
  std::string url = browser_url(1);
  EXPECT_EQ(outcome(f), pavo::fail("PAVO login timed out"));
  EXPECT_FALSE(LOGIN_RUNNING.load());
  EXPECT_EQ(browse(url), "");  // nobody listens any more
  EXPECT_FALSE(std::filesystem::exists(session_file));
}

TEST_F(SignIn, AbandonedSignInFreesTheFlagAndTheListener) {
  using namespace asio::experimental::awaitable_operators;
  auto abandon = [this]() -> pavo::runtime::Task<bool> {
    auto o = options();
    auto waited = co_await (sign_in(std::move(o)) || wait_for_browser(this));
    co_return waited.index() == 1;
  };
  auto done = asio::co_spawn(pavo::runtime::workers(), abandon(), asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(LOGIN_RUNNING.load());
  EXPECT_EQ(browse(browser_url(1)), "");  // the listener went with it
  auto again = start();
  EXPECT_EQ(browse(browser_url(2)), callback_reply(true));
  EXPECT_TRUE(outcome(again));
}

// The caller gives up from another thread at the moment the sign-in hands its wait for the
// browser over, before the wait is ready to be told. The sign-in ends at once all the same and
// frees the flag and the listener; it does not sit out its time limit.
TEST_F(SignIn, CancelledWhileItsWaitIsHandedOverEndsAtOnce) {
  asio::cancellation_signal cancel;
  auto o = options();
  o.callback_limit = std::chrono::minutes(10);
  o.callback.on_serving = [&cancel] {
    std::thread([&cancel] { cancel.emit(asio::cancellation_type::terminal); }).join();
  };
  auto f = asio::co_spawn(pavo::runtime::workers(), sign_in(std::move(o)),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(outcome(f), pavo::fail("PAVO login was cancelled"));
  EXPECT_FALSE(LOGIN_RUNNING.load());
  EXPECT_EQ(browse(browser_url(1)), "");  // the listener went with it
  auto again = start();
  EXPECT_EQ(browse(browser_url(2)), callback_reply(true));
  EXPECT_TRUE(outcome(again));
}

TEST_F(SignIn, BrowserThatCannotOpenEndsTheSignIn) {
  for (const char* opener : {"/bin/false", "/nonexistent/opener"}) {
    SCOPED_TRACE(opener);
    ScopedEnv env("PAVO_OPENER", opener);
    auto o = options();
    o.open_browser = nullptr;  // the system's opener
    auto f = start(std::move(o));
    EXPECT_EQ(outcome(f), pavo::fail("Browser could not be opened for PAVO login"));
    EXPECT_FALSE(LOGIN_RUNNING.load());
  }
  ScopedEnv env("PAVO_OPENER", "/bin/true");
  EXPECT_TRUE(pavo_local_session::testing::run(open_in_system_browser("http://127.0.0.1:1/")));
}

// An opener that goes on running (xdg-open running the browser itself) is watched beside the
// wait for the redirect, not before it: a browser that comes back at once is answered at once,
// and a sign-in that ends meanwhile still collects the opener once it ends.
TEST_F(SignIn, OpenerThatKeepsRunningHoldsUpNothing) {
  const auto script = dir / "opener.sh";
  const auto pid_file = dir / "opener.pid";
  const auto wait_file = dir / "browser-waited";  // seconds the browser waited for the redirect's answer
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\n"
        << "if [ \"$PAVO_TEST_BROWSER\" = follow ]; then\n"
        << "  (to=$(curl -s --noproxy '*' -o /dev/null -w '%{redirect_url}' \"$1\") &&\n"
        << "   curl -s --noproxy '*' -o /dev/null -w '%{time_total}' \"$to\" > '" << wait_file.string() << "') &\n"
        << "fi\nexec sleep 10\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ScopedEnv opener_env("PAVO_OPENER", script.string());
  struct Case {
    const char* browser;  // "follow": the redirect is requested at once; else nobody comes back
    bool signs_in;
  };
  for (const auto& [browser, signs_in] : {Case{"none", false}, Case{"follow", true}}) {
    SCOPED_TRACE(browser);
    std::filesystem::remove(pid_file);
    ScopedEnv browser_env("PAVO_TEST_BROWSER", browser);
    auto o = options();
    o.open_browser = nullptr;  // the system's opener
    o.callback_limit = signs_in ? 60s : 300ms;
    auto f = start(std::move(o));
    auto result = outcome(f);
    if (signs_in) {
      EXPECT_TRUE(result) << result.error();
      double waited = 99;
      for (int i = 0; i < 500 && !(std::ifstream(wait_file) >> waited); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_LT(waited, 1.0) << "the redirect waited for the opener's first seconds";
    } else {
      EXPECT_EQ(result, pavo::fail("PAVO login timed out"));
    }

    // The opener, still running, is ended here; nothing of it stays behind.
    pid_t opener = 0;
    std::ifstream(pid_file) >> opener;
    ASSERT_GT(opener, 0);
    ::kill(opener, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists("/proc/" + std::to_string(opener)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(opener))) << "the opener was left unreaped";
  }
}

// A program of another user that took the port of a loopback identity service would get the
// authorization page's address (client, state, challenge) from the browser. It is named and
// sent nothing, and the browser is not opened.
// Another user's program on a loopback issuer's port, one that answers and one whose queue is
// full (its connections are never made): named before the browser is sent there.
TEST_F(SignIn, AnotherUsersProgramAtTheIssuerGetsNoBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user (setpriv)";
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full queue" : "answering");
    std::optional<pavo::testing::ServerProcess> answering;
    std::optional<pavo::testing::FullQueue> queue;
    if (full) queue.emplace(true);
    else answering.emplace("nobody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    const int port = full ? queue->port() : answering->port();
    ASSERT_GT(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::uint16_t free_port = 0;
    {
      auto probe = listen_loopback(pavo::runtime::workers().get_executor(), 0);
      ASSERT_TRUE(probe);
      free_port = probe->local_endpoint().port();
    }
    // A registration saved while the service was ours: no request to the service before the browser.
    ASSERT_TRUE(save_client({base, "client-1", "http://127.0.0.1:" + std::to_string(free_port) + "/callback"}));
    auto o = options();
    o.context.issuer = base;
    o.callback_limit = 2s;
    auto f = start(std::move(o));
    EXPECT_EQ(outcome(f), pavo::fail("Browser could not be opened for PAVO login: identity service address 127.0.0.1:" +
                                     std::to_string(port) +
                                     " belongs to a program of another user (uid 65534); it was sent nothing"));
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(urls.empty()) << "the browser was opened";
    }
    EXPECT_EQ(full ? queue->bytes_received() : answering->bytes_received(), "0");
    EXPECT_FALSE(LOGIN_RUNNING.load());
  }
}

TEST_F(SignIn, BusySavedPortMeansANewRegistration) {
  auto busy = listen_loopback(pavo::runtime::workers().get_executor(), 0);
  ASSERT_TRUE(busy);
  const std::string old_redirect = "http://127.0.0.1:" + std::to_string(busy->local_endpoint().port()) + "/callback";
  ASSERT_TRUE(save_client({service.base(), "old-client", old_redirect}));
  auto f = start();
  std::string url = browser_url(1);
  EXPECT_NE(query_value(url, "redirect_uri"), old_redirect);
  EXPECT_NE(query_value(url, "client_id"), "old-client");
  EXPECT_EQ(browse(url), callback_reply(true));
  ASSERT_TRUE(outcome(f));
  EXPECT_EQ(service.requests("/oauth2/register").size(), 1u);
  EXPECT_EQ(read_client()->client_id, query_value(url, "client_id"));
}

// What the service or the user answers after the browser step, and the sign-in's message.
TEST_F(SignIn, FailuresAfterTheBrowserAreWorded) {
  using nlohmann::json;
  struct Case {
    std::string path;
    json answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/oauth2/authorize", {{"error", "access_denied"}}, "PAVO login was declined"},
      {"/oauth2/token", {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}, "PAVO token exchange failed"},
      {"/oauth2/token", {{"drop", true}}, "PAVO token exchange unavailable"},
      // A refusal whose body breaks off after the head is still a refusal.
      {"/oauth2/token", {{"status", 500}, {"body", "cut"}, {"headers", {{"Content-Length", "100"}}}},
       "PAVO token exchange failed"},
      {"/oauth2/token", {{"status", 200}, {"body", "{"}, {"headers", {{"Content-Length", "100"}}}},
       "Invalid PAVO token response"},
      {"/oauth2/token", {{"status", 200}, {"body", "<html>"}}, "Invalid PAVO token response"},
      {"/oauth2/token", {{"status", 200}, {"body", R"({"access_token":"a","expires_in":1.5})"}},
       "Invalid PAVO token response"},
      {"/oauth2/token", {{"status", 200}, {"body", R"({"access_token":"a","expires_in":10,"refresh_token":null})"}},
       "Invalid PAVO token response"},
      {"/oauth2/token", {{"status", 200}, {"body", R"({"access_token":"a"})"}}, "PAVO token response is incomplete"},
      {"/oauth2/token", {{"status", 200}, {"body", R"({"access_token":"a","expires_in":null})"}},
       "PAVO token response is incomplete"},
      {"/oauth2/token", {{"status", 200}, {"body", R"({"access_token":"a","expires_in":0})"}},
       "PAVO token response is incomplete"},
      {"/oauth2/token", {{"status", 200}, {"body", R"({"access_token":"","expires_in":10})"}},
       "PAVO token response is incomplete"},
      {"/userinfo", {{"status", 401}, {"body", {{"error", "invalid_token"}}}}, "PAVO identity validation failed"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].message + " " + cases[i].answer.dump());
    service.script(cases[i].path, json::array({cases[i].answer}));
    auto f = start();
    browse(browser_url(i + 1));
    EXPECT_EQ(outcome(f), pavo::fail(cases[i].message));
    EXPECT_FALSE(std::filesystem::exists(session_file));
  }

  // Without a refresh token the session is kept with an empty one.
  service.script("/oauth2/token", json::array({{{"status", 200}, {"body", {{"access_token", "a"}, {"expires_in", 60}}}}}));
  service.script("/userinfo", json::array({{{"status", 200}, {"body", {{"sub", "s"}}}}}));
  auto f = start();
  browse(browser_url(cases.size() + 1));
  ASSERT_TRUE(outcome(f));
  EXPECT_EQ((*pavo_local_session::load_at(session_file))->refresh_token, "");
}

}  // namespace
}  // namespace pavo_session

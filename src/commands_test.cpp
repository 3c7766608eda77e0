// The command table: names, gui_api_base in place, the others as tasks, login_google's argument.
#include "commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <vector>
#include <future>
#include <thread>

#include "bridge_test_support.hpp"
#include "dispatch.hpp"

using mail_desktop_bridge::testing::ScopedEnv;
using mail_desktop_bridge::testing::TempDir;

namespace {

struct Answer {
  bool ok = false;
  nlohmann::json value;
  std::thread::id thread;
};

struct Call {
  bool handled = false;
  std::future<Answer> answer;
};

Call invoke(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  Call call;
  call.answer = promise->get_future();
  auto responder = window_shell::make_responder(command, [promise](bool ok, std::string json) {
    promise->set_value({ok, nlohmann::json::parse(json), std::this_thread::get_id()});
  });
  window_shell::Invoke request{command, std::move(args), "main", nullptr, nullptr, responder};
  call.handled = pavo_mail::invoke_handler(request);
  return call;
}

Answer wait(Call& call) {
  EXPECT_EQ(call.answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return call.answer.get();
}

// Commands run against a temporary HOME: nothing of the user's own files is read or removed.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", tmp_.path().native()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (tmp_ / ".config").native()));
    env_.emplace_back(std::make_unique<ScopedEnv>("EMAIL_BIN", (tmp_ / "no-daemon").native()));
    for (const char* name : {"MAIL_MCP_GUI_HTTP_ADDR", "MAIL_MCP_DB_PATH", "MAIL_MCP_GUI_SESSION_PATH",
                             "PAVO_SESSION_PATH", "PAVO_BRIDGE_STATE_DIR", "PAVO_OFFICE_ACCOUNT_PATH"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  TempDir tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(CommandsTest, GuiApiBaseIsAnsweredWithinTheDispatcher) {
  struct Case {
    const char* address;
    bool ok;
    std::string value;
  };
  const Case cases[] = {
      {nullptr, true, "http://127.0.0.1:9854"},
      {"[::1]:9900", true, "http://[::1]:9900"},
      {"127.0.0.9:80", true, "http://127.0.0.9:80"},
      {"10.0.0.1:9854", false, "MAIL_MCP_GUI_HTTP_ADDR must be a nonzero loopback IP:port"},
      {"localhost:9854", false, "MAIL_MCP_GUI_HTTP_ADDR must be a loopback IP:port"},
  };
  for (const auto& c : cases) {
    if (c.address) {
      setenv("MAIL_MCP_GUI_HTTP_ADDR", c.address, 1);
    } else {
      unsetenv("MAIL_MCP_GUI_HTTP_ADDR");
    }
    auto call = invoke("gui_api_base");
    ASSERT_TRUE(call.handled);
    ASSERT_EQ(call.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "answered before the dispatcher returned";
    const auto answer = call.answer.get();
    EXPECT_EQ(answer.ok, c.ok) << (c.address ? c.address : "(unset)");
    EXPECT_EQ(answer.value, c.value);
    EXPECT_EQ(answer.thread, std::this_thread::get_id());
  }
}

TEST_F(CommandsTest, NamesOutsideTheTableAreNotHandled) {
  for (const char* name : {"", "gui_api_bas", "GUI_API_BASE", "Gui_session", "pavo_identity ", "pavo_auth_logins",
                           "plugin:opener|open_url", "login_googlE"}) {
    auto call = invoke(name);
    EXPECT_FALSE(call.handled) << name;
  }
}

// Signed out, both answer null (not an error, not an empty object), from a task of their own;
// a second sign-out answers null again.
TEST_F(CommandsTest, OtherCommandsRunAsTasksOfTheirOwn) {
  for (const char* name : {"pavo_identity", "pavo_logout", "pavo_logout"}) {
    auto call = invoke(name);
    ASSERT_TRUE(call.handled) << name;
    const auto answer = wait(call);
    EXPECT_NE(answer.thread, std::this_thread::get_id()) << name;
    EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
    EXPECT_TRUE(answer.value.is_null()) << name << ": " << answer.value;
  }
}

TEST_F(CommandsTest, LoginGoogleNeedsATextUrl) {
  auto missing = invoke("login_google", nlohmann::json{{"other", 1}});
  ASSERT_TRUE(missing.handled);
  auto answer = wait(missing);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "command login_google missing required key url");

  auto wrong = invoke("login_google", nlohmann::json{{"url", 5}});
  answer = wait(wrong);
  EXPECT_FALSE(answer.ok);
  ASSERT_TRUE(answer.value.is_string());
  EXPECT_NE(answer.value.get<std::string>().find("string"), std::string::npos) << answer.value;

  auto given = invoke("login_google", nlohmann::json{{"url", "anything"}, {"extra", true}});
  answer = wait(given);
  EXPECT_FALSE(answer.ok) << "login_google never succeeds";
  EXPECT_EQ(answer.value, "PAVO login required");  // the url is taken; nobody is signed in
}

}  // namespace

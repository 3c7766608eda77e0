#include "shell_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge_test_support.hpp"
#include "scripted_server.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace mail_desktop_bridge {
namespace {

using testing::run_task;
using testing::ScopedEnv;
using testing::ScriptedServer;
using testing::TempDir;
using testing::write_file;

// Nobody signed in: a fresh HOME without a session file; the GUI address is a scripted server
// that counts every connection.
class SignedOut : public ::testing::Test {
 protected:
  TempDir dir;
  ScriptedServer daemon{ScriptedServer::answer("200 OK", "{}"), ScriptedServer::Mode::reply_and_close};
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv session{"PAVO_SESSION_PATH", (dir / "pavo-session").string()};
  ScopedEnv db{"MAIL_MCP_DB_PATH", (dir / "mail.db").string()};
  ScopedEnv gui{"MAIL_MCP_GUI_HTTP_ADDR", daemon.base().substr(std::string("http://").size())};
  ScopedEnv token{"MAIL_MCP_GUI_SESSION_PATH", (dir / "gui-session").string()};
  std::filesystem::path owner = dir / "gui-session.owner";
};

TEST_F(SignedOut, GuiSessionRefusesBeforeAnyHealthRequest) {
  write_file(dir / "gui-session", "token\n");
  EXPECT_THAT(run_task(gui_session()), FailsWith("PAVO Mail identity must be verified"));
  EXPECT_EQ(daemon.connections(), 0);
}

TEST_F(SignedOut, IdentityIsNullAndTheOwnerFileGoes) {
  write_file(owner, "someone\n");
  auto identity = run_task(pavo_identity());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_TRUE(identity->is_null());
  EXPECT_FALSE(std::filesystem::exists(owner));
}

TEST_F(SignedOut, AFailedIdentityCheckUnbindsAndTheRemovalsFailureWins) {
  write_file(dir / "pavo-session", "not a session");
  const std::string corrupt = "corrupt " + (dir / "pavo-session").string() + ": ";
  auto guarded = run_task(gui_session());
  ASSERT_FALSE(guarded);
  EXPECT_THAT(guarded, FailsWith(::testing::StartsWith(corrupt)));
  EXPECT_EQ(daemon.connections(), 0);

  write_file(owner, "someone\n");
  auto identity = run_task(pavo_identity());
  ASSERT_FALSE(identity);
  EXPECT_THAT(identity, FailsWith(::testing::StartsWith(corrupt)));
  EXPECT_FALSE(std::filesystem::exists(owner));

  std::filesystem::create_directories(owner / "inside");
  identity = run_task(pavo_identity());
  ASSERT_FALSE(identity);
  EXPECT_THAT(identity, FailsWith("clear Mail owner: Is a directory"));
}

// The page's null answer is made by the command table (see commands_test.cpp); here each sign-out
// succeeds and the second one, with nothing left to remove, creates nothing either.
TEST_F(SignedOut, LogoutTwiceSucceedsBothTimes) {
  write_file(owner, "someone\n");
  write_file(dir / "pavo-session", "{}");
  auto first = run_task(pavo_logout());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(std::filesystem::exists(owner));
  EXPECT_FALSE(std::filesystem::exists(dir / "pavo-session"));
  auto second = run_task(pavo_logout());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(std::filesystem::exists(owner));
  EXPECT_FALSE(std::filesystem::exists(dir / "pavo-session"));
}

TEST_F(SignedOut, LogoutStopsWhenTheOwnerFileCannotGo) {
  write_file(dir / "pavo-session", "{}");
  std::filesystem::create_directories(owner / "inside");
  EXPECT_THAT(run_task(pavo_logout()), FailsWith("clear Mail owner: Is a directory"));
  EXPECT_TRUE(std::filesystem::exists(dir / "pavo-session"));
}

TEST_F(SignedOut, LoginGoogleNeedsAConfirmedIdentity) {
  write_file(owner, "someone\n");
  EXPECT_THAT(run_task(login_google("https://accounts.example/")), FailsWith("PAVO login required"));
  write_file(dir / "pavo-session", "not a session");
  EXPECT_THAT(run_task(login_google("https://accounts.example/")), FailsWith("PAVO session unavailable"));
}

TEST(GmailNotice, IsTheFixedSentence) {
  const std::string notice = GMAIL_APP_PASSWORD_NOTICE;
  EXPECT_EQ(notice, "Gmail은 Google 계정 > 보안 > 앱 비밀번호의 16자리로 연결하세요. 별도 로그인 창을 띄우지 않습니다.");
  EXPECT_EQ(notice.size(), 130u);
  EXPECT_EQ(std::ranges::count_if(notice, [](unsigned char c) { return (c & 0xC0) != 0x80; }), 64);
}

}  // namespace
}  // namespace mail_desktop_bridge

// The page commands with a confirmed identity: the sandbox identity service accepts the shared
// session, and EMAIL_BIN is the sandbox daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "auth_test_support.hpp"
#include "bridge_test_support.hpp"
#include "shell_commands.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace mail_desktop_bridge {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::run_task;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class SignedIn : public ::testing::Test {
 protected:
  pavo_local_session::testing::IdentitySandbox identity;
  TempDir dir;
  std::string address = "127.0.0.1:" + std::to_string(testing::free_port());
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv issuer{"PAVO_SANDBOX_ISSUER_URL", identity.base()};
  ScopedEnv session{"PAVO_SESSION_PATH", (dir / "pavo-session").string()};
  ScopedEnv db{"MAIL_MCP_DB_PATH", (dir / "mail.db").string()};
  ScopedEnv gui{"MAIL_MCP_GUI_HTTP_ADDR", address};
  ScopedEnv token{"MAIL_MCP_GUI_SESSION_PATH", (dir / "gui-session").string()};
  ScopedEnv bin{"EMAIL_BIN", std::string(PAVO_SOURCE_DIR) + "/tools/sandbox/email"};
  ScopedEnv seed{"MAIL_SANDBOX_SEED", "0"};
  std::filesystem::path owner = dir / "gui-session.owner";

  void SetUp() override {
    write_file(dir / "pavo-session", pavo_local_session::session_file_text(identity.session()));
  }
  void TearDown() override {
    pavo_local_session::http::Request request;
    request.url = "http://" + address + "/health";
    request.bypass_proxy = true;
    if (auto answer = pavo_local_session::http::send(request); answer && answer->status == 200)
      if (int pid = nlohmann::json::parse(answer->body).value("pid", -1); pid > 0) ::kill(pid, SIGTERM);
  }
};

TEST_F(SignedIn, GuiSessionStartsTheDaemonBindsTheOwnerAndReturnsTheToken) {
  auto token_answer = run_task(gui_session());
  ASSERT_TRUE(token_answer) << token_answer.error();
  EXPECT_EQ(*token_answer + "\n", read_file(dir / "gui-session"));
  EXPECT_EQ(read_file(owner), "sandbox-user-1\n");
  EXPECT_EQ(mode_of(owner), 0600u);

  EXPECT_THAT(run_task(login_google("https://example.test/")), FailsWith(GMAIL_APP_PASSWORD_NOTICE));
  write_file(owner, "someone-else\n");
  EXPECT_THAT(run_task(login_google("u")), FailsWith("PAVO Mail identity changed; verify login again"));
  std::filesystem::remove(owner);
  EXPECT_THAT(run_task(login_google("u")), FailsWith("PAVO Mail identity must be verified"));
}

TEST_F(SignedIn, AnOwnerFileThatIsNoFileIsNotWaitedOn) {
  ASSERT_TRUE(run_task(pavo_identity()));  // the identity is confirmed and cached
  std::filesystem::remove(owner);
  ASSERT_EQ(::mkfifo(owner.c_str(), 0600), 0);
  pavo::Result<void> answer;
  EXPECT_TRUE(testing::returns_promptly([&] { answer = run_task(login_google("u")); }, {owner}));
  EXPECT_THAT(answer, FailsWith("PAVO Mail identity must be verified"));
}

TEST_F(SignedIn, IdentityAnswersTheRecordAndBindsTheOwner) {
  auto identity_answer = run_task(pavo_identity());
  ASSERT_TRUE(identity_answer) << identity_answer.error();
  EXPECT_EQ(identity_answer->dump(),
            R"({"email":"user@sandbox.test","name":"Sandbox User","username":"sandbox","sub":"sandbox-user-1",)"
            R"("expires_at":)" +
                std::to_string((*identity_answer)["expires_at"].get<std::int64_t>()) + "}");
  EXPECT_EQ(read_file(owner), "sandbox-user-1\n");
}

TEST_F(SignedIn, AFailedBindRemovesTheOwnerFileOrReportsTheRemoval) {
  // A session file name at the file system's limit leaves no room for the owner's temporary file.
  const auto long_session = dir / std::string(240, 's');
  const auto long_owner = dir / (std::string(240, 's') + ".owner");
  ScopedEnv long_name{"MAIL_MCP_GUI_SESSION_PATH", long_session.string()};
  write_file(long_owner, "old\n");
  EXPECT_THAT(run_task(pavo_identity()), FailsWith("write Mail owner: File name too long"));
  EXPECT_FALSE(std::filesystem::exists(long_owner));

  std::filesystem::create_directories(long_owner / "blocker");
  EXPECT_THAT(run_task(pavo_identity()), FailsWith("clear Mail owner: Is a directory"));
}

}  // namespace
}  // namespace mail_desktop_bridge

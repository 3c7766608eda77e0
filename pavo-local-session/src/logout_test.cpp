#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "lib.hpp"
#include "session_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace pavo_local_session {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

const char* const kOfficeFolder = "com.pavo.office";

// Every file below `root`, as paths relative to it.
std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (!e.is_directory()) found.insert(std::filesystem::relative(e.path(), root).string());
  return found;
}

std::set<std::string> folders_under(const std::filesystem::path& root) {
  std::set<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_directory()) found.insert(std::filesystem::relative(e.path(), root).string());
  return found;
}

TEST(Logout, RemovesExactlyTheThreeSignInFiles) {
  TempHome home;
  const auto& h = home.path();
  write_file(h / ".pavo" / "session", "{}");  // even a corrupt session goes
  write_file(h / ".pavo" / "other", "keep");
  write_file(h / ".pavo" / "browser-agent" / "auth.json", "{}");
  write_file(h / ".pavo" / "browser-agent" / "settings.json", "keep");
  write_file(h / ".config" / kOfficeFolder / "oauth-account.json", "{}");
  write_file(h / ".config" / kOfficeFolder / "preferences.json", "keep");
  auto lock = SessionLock::acquire();
  ASSERT_TRUE(lock.has_value()) << lock.error();
  const auto folders_before = folders_under(h);

  ASSERT_TRUE(lock->logout_everywhere());
  EXPECT_EQ(files_under(h), (std::set<std::string>{
                                ".pavo/other", ".pavo/session.lock",
                                ".pavo/browser-agent/settings.json",
                                ".config/" + std::string(kOfficeFolder) + "/preferences.json"}));
  EXPECT_EQ(folders_under(h), folders_before);
  EXPECT_EQ(read_file(h / ".pavo" / "session.lock"), "1");

  // Nothing left to remove: still a success, and the generation still moves.
  ASSERT_TRUE(lock->logout_everywhere());
  EXPECT_EQ(read_file(h / ".pavo" / "session.lock"), "2");
}

TEST(Logout, OverridesAreTrimmedForTheAgentAndTakenVerbatimForTheOffice) {
  TempHome home;
  const auto& h = home.path();
  write_file(h / "agent" / "auth.json", "{}");
  write_file(h / ".pavo" / "browser-agent" / "auth.json", "stays: not the configured folder");
  write_file(h / " office.json", "{}");  // the configured name, leading blank included
  write_file(h / "office.json", "stays");
  home.env.set("PAVO_BRIDGE_STATE_DIR", "  " + (h / "agent").string() + "\t");
  home.env.set("PAVO_OFFICE_ACCOUNT_PATH", (h / " office.json").string());
  // The variable keeps its exact text; the leading blank sits inside the file name.
  ASSERT_EQ(*office_account_path(), h / " office.json");
  auto lock = SessionLock::acquire();
  ASSERT_TRUE(lock.has_value()) << lock.error();
  ASSERT_TRUE(lock->logout_everywhere());
  EXPECT_FALSE(std::filesystem::exists(h / "agent" / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(h / " office.json"));
  EXPECT_TRUE(std::filesystem::exists(h / ".pavo" / "browser-agent" / "auth.json"));
  EXPECT_TRUE(std::filesystem::exists(h / "office.json"));
}

TEST(Logout, FoldersNamedLikeTheFilesStay) {
  TempHome home;
  const auto& h = home.path();
  std::filesystem::create_directories(h / ".pavo" / "browser-agent" / "auth.json");
  std::filesystem::create_directories(h / ".config" / kOfficeFolder / "oauth-account.json");
  auto lock = SessionLock::acquire();
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->logout_everywhere());
  EXPECT_TRUE(std::filesystem::is_directory(h / ".pavo" / "browser-agent" / "auth.json"));
  EXPECT_TRUE(std::filesystem::is_directory(h / ".config" / kOfficeFolder / "oauth-account.json"));
}

TEST(Logout, ExhaustedGenerationRemovesNothing) {
  TempHome home;
  const auto& h = home.path();
  write_file(h / ".pavo" / "session.lock", "18446744073709551615");
  write_file(h / ".pavo" / "session", "{}");
  write_file(h / ".pavo" / "browser-agent" / "auth.json", "{}");
  write_file(h / ".config" / kOfficeFolder / "oauth-account.json", "{}");
  auto lock = SessionLock::acquire();
  ASSERT_TRUE(lock.has_value());
  auto result = lock->logout_everywhere();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result, FailsWith("PAVO session generation exhausted"));
  EXPECT_EQ(files_under(h).size(), 4u);
}

// Without a known home folder: the default session path is unavailable, and sign-out leaves the
// browser agent's file alone even when its folder is configured, but still removes the office
// program's configured file. A home folder is unknown only to a user without a passwd entry, so
// the check runs in a child process under such a user id.
TEST(Logout, WithoutAHomeFolder) {
  constexpr uid_t kStranger = 54321;
  if (::geteuid() != 0 || ::getpwuid(kStranger) != nullptr)
    GTEST_SKIP() << "needs root and a user id without a passwd entry";
  TempHome home;
  const auto& h = home.path();
  write_file(h / "agent" / "auth.json", "{}");
  write_file(h / "office.json", "{}");
  for (const auto& folder : {h, h / "agent"}) ::chmod(folder.c_str(), 0777);
  home.env.unset("HOME");
  home.env.unset("XDG_CONFIG_HOME");
  home.env.set("PAVO_BRIDGE_STATE_DIR", (h / "agent").string());
  home.env.set("PAVO_OFFICE_ACCOUNT_PATH", (h / "office.json").string());

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setuid(kStranger) != 0) ::_exit(10);
    auto path = session_path();
    if (path || path.error() != "home directory not found") ::_exit(11);
    auto by_default = SessionLock::acquire();
    if (by_default || by_default.error() != "home directory not found") ::_exit(12);
    auto lock = SessionLock::acquire_at(h / "session");
    if (!lock) ::_exit(13);
    if (!lock->logout_everywhere()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(std::filesystem::exists(h / "agent" / "auth.json"));
  EXPECT_FALSE(std::filesystem::exists(h / "office.json"));
  EXPECT_EQ(read_file(h / "session.lock"), "1");
}

TEST(Logout, OfficeAccountPathFollowsTheConfigurationFolder) {
  TempHome home;
  EXPECT_EQ(*office_account_path(), home.path() / ".config" / kOfficeFolder / "oauth-account.json");
  home.env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(*office_account_path(), home.path() / ".config" / kOfficeFolder / "oauth-account.json");
  home.env.set("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(*office_account_path(), std::filesystem::path("/elsewhere/config") / kOfficeFolder / "oauth-account.json");
  home.env.set("PAVO_OFFICE_ACCOUNT_PATH", "   ");  // blank: not an override
  EXPECT_EQ(*office_account_path(), std::filesystem::path("/elsewhere/config") / kOfficeFolder / "oauth-account.json");
}

TEST(Logout, RemoveIfExistsIgnoresEveryFailure) {
  TempHome home;
  const auto before = std::pair(files_under(home.path()), folders_under(home.path()));
  remove_if_exists(home.path() / "absent");
  remove_if_exists(home.path() / "no-folder" / "absent");
  EXPECT_EQ(std::pair(files_under(home.path()), folders_under(home.path())), before);  // nothing made on the way
  std::filesystem::create_directories(home.path() / "dir" / "inside");
  remove_if_exists(home.path() / "dir" / "inside");
  remove_if_exists(home.path() / "dir");
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "dir" / "inside"));
  write_file(home.path() / "file", "x");
  remove_if_exists(home.path() / "file");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "file"));
}

}  // namespace
}  // namespace pavo_local_session

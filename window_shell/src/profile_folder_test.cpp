// The browser profile (cookies, the page's storage) is created private whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "browser.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ProfileFolder, CreatedOwnerOnlyAndAnExistingParentKeepsItsMode) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "cache");
  ::chmod((dir.path() / "cache").c_str(), 0755);
  mode_t old = ::umask(002);
  BrowserLaunch launch;
  launch.executable = "/bin/true";  // only the folder matters here
  launch.user_data_dir = dir.path() / "cache" / "pavo-mail" / "profile-default";
  auto browser = launch_browser(launch);
  ::umask(old);
  ASSERT_TRUE(browser) << browser.error();
  browser->shut_down();
  EXPECT_EQ(mode_of(dir.path() / "cache"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "cache" / "pavo-mail"), 0700u);
  EXPECT_EQ(mode_of(launch.user_data_dir), 0700u);
}

}  // namespace
}  // namespace window_shell

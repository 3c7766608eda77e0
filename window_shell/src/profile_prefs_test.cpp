// The browser profile's preferences as the shell writes them before each start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "profile_prefs.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json read_json(const fs::path& file) {
  std::ifstream in(file);
  return json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

TEST(ProfilePrefsTest, OffersAndPromptsAreOffAndTheBrowsersOwnValuesStay) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "Default" / "Preferences";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"translate":{"enabled":true,"other":1},"profile":{"exit_type":"Crashed","name":"Person 1"},
                            "extensions":{"x":[1,2]}})";
  ASSERT_TRUE(write_profile_preferences(dir.path()));
  json prefs = read_json(file);
  EXPECT_EQ(prefs["translate"], json({{"enabled", false}, {"other", 1}}));
  EXPECT_EQ(prefs["credentials_enable_service"], false);
  EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false);
  EXPECT_EQ(prefs["autofill"]["profile_enabled"], false);
  EXPECT_EQ(prefs["autofill"]["credit_card_enabled"], false);
  EXPECT_EQ(prefs["profile"]["exit_type"], "Normal");  // no "restore pages?" after a hard end
  EXPECT_EQ(prefs["profile"]["exited_cleanly"], true);
  EXPECT_EQ(prefs["profile"]["default_content_setting_values"]["notifications"], 2);
  EXPECT_EQ(prefs["signin"]["allowed"], false);
  EXPECT_EQ(prefs["profile"]["name"], "Person 1");
  EXPECT_EQ(prefs["extensions"], json({{"x", {1, 2}}}));
  EXPECT_FALSE(fs::exists(file.parent_path() / "Preferences.pavo-new"));
}

TEST(ProfilePrefsTest, ANewProfileIsCreatedOwnerOnly) {
  testing::TempDir dir;
  const fs::path profile = dir.path() / "pavo-mail" / "profile-x";
  mode_t old = ::umask(002);
  auto result = write_profile_preferences(profile);
  ::umask(old);
  ASSERT_TRUE(result) << result.error();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode(dir.path() / "pavo-mail"), 0700u);
  EXPECT_EQ(mode(profile), 0700u);
  EXPECT_EQ(mode(profile / "Default"), 0700u);
  EXPECT_EQ(mode(profile / "Default" / "Preferences"), 0600u);
}

TEST(ProfilePrefsTest, ANewOrDamagedProfileGetsAFreshFile) {
  for (const char* before : {"", "{not json", "[1,2]"}) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "Default" / "Preferences";
    if (*before) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << before;
    }
    ASSERT_TRUE(write_profile_preferences(dir.path())) << before;
    EXPECT_EQ(read_json(file), application_preferences()) << before;
  }
}

TEST(ProfilePrefsTest, AProfileFolderThatCannotBeMadeIsReported) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto result = write_profile_preferences(dir.path() / "file");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Cannot create the browser profile folder " + (dir.path() / "file" / "Default").string() + ": "))
      << result.error();
}

}  // namespace
}  // namespace window_shell

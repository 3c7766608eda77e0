// The browser profile's preferences as the shell writes them before each start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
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
  // Location requests are refused and there is no private window, named here as the browser
  // names them (2: block; 1: incognito mode off).
  EXPECT_EQ(prefs["profile"]["default_content_setting_values"]["geolocation"], 2);
  EXPECT_EQ(prefs["incognito"]["mode_availability"], 1);
  EXPECT_EQ(prefs["search"]["suggest_enabled"], false);
  EXPECT_EQ(prefs["alternate_error_pages"]["enabled"], false);
  EXPECT_EQ(prefs["browser"]["check_default_browser"], false);
  EXPECT_EQ(prefs["payments"]["can_make_payment_enabled"], false);
  // Nothing else is left beside the file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"Preferences"});
}

TEST(ProfilePrefsTest, WhatIsPutInThePlaceOfTheFileIsReplacedNeverWrittenThroughOrWaitedOn) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "Default";
  const fs::path file = folder / "Preferences";
  fs::create_directories(folder);
  const fs::path victim = dir.path() / "victim.json";
  auto plant_victim = [&] {
    std::ofstream(victim) << R"({"victim":true})";
    ::chmod(victim.c_str(), 0644);
  };
  auto victim_untouched = [&] {
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), R"({"victim":true})");
    struct stat st {};
    EXPECT_EQ(::stat(victim.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u, 0644u);
  };
  auto is_regular_file = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // Runs the write on a thread of its own; a FIFO that holds it is opened from here so that it
  // can end, and the write counts as stalled.
  auto write_promptly = [&](const std::vector<fs::path>& fifos) {
    auto done = std::async(std::launch::async, [&] { return write_profile_preferences(dir.path()); });
    bool prompt = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    for (int round = 0; !prompt && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++round)
      for (const auto& fifo : fifos) {
        int fd = ::open(fifo.c_str(), (round % 2 ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    auto result = done.get();
    EXPECT_TRUE(result) << result.error();
    return prompt;
  };
  // The name a writer of a fixed temporary file would use.
  const fs::path fixed_temp = folder / "Preferences.pavo-new";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::vector<fs::path> fifos;
    bool fresh = true;  // what was there is not read as the profile's
  };
  const std::vector<Case> cases{
      {"links at the file and at a fixed temporary name",
       [&] {
         fs::create_symlink(victim, file);
         fs::create_symlink(victim, fixed_temp);
       },
       {}},
      {"a hard link to another file", [&] { fs::create_hard_link(victim, file); }, {}, false},
      {"FIFOs at the file and at a fixed temporary name",
       [&] {
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         ASSERT_EQ(::mkfifo(fixed_temp.c_str(), 0600), 0);
       },
       {file, fixed_temp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(fixed_temp, ec);
    plant_victim();
    c.plant();
    EXPECT_TRUE(write_promptly(c.fifos)) << "the write waited on a FIFO";
    victim_untouched();
    EXPECT_TRUE(is_regular_file(file));
    if (c.fresh) {
      EXPECT_EQ(read_json(file), application_preferences()) << "what a link pointed at was read as the profile's";
    }
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u, 0600u);
  }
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

// The browser's command line and the asset table as the app origin serves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include "assets.hpp"
#include "browser.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

// This is an exact match on the whole argument, so a flag with a different value after '=' does
// not count.
bool has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(BrowserArgumentsTest, DebuggingPortFollowsTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* port;   // "" : no port
  };
  // Unset gives the default 19302, while "0" and "" both give no port. The empty value comes back
  // as itself and is empty anyway.
  for (const Case& c : std::initializer_list<Case>{{nullptr, "19302"}, {"0", ""}, {"", ""}, {"9333", "9333"}}) {
    if (c.value)
      ::setenv("PAVO_REMOTE_DEBUGGING_PORT", c.value, 1);
    else
      ::unsetenv("PAVO_REMOTE_DEBUGGING_PORT");
    BrowserLaunch launch;
    launch.remote_debugging_port = debugging_port_from_env();
    EXPECT_EQ(launch.remote_debugging_port, c.port) << (c.value ? c.value : "unset");
    auto args = browser_arguments(launch);
    // With no port, this checks that the bare "--remote-debugging-port=" is absent too, because
    // the expected result then is false.
    EXPECT_EQ(has(args, std::string("--remote-debugging-port=") + c.port), *c.port != '\0');
    EXPECT_EQ(has(args, "--remote-debugging-address=127.0.0.1"), *c.port != '\0');
  }
  ::unsetenv("PAVO_REMOTE_DEBUGGING_PORT");
}

TEST(BrowserArgumentsTest, WindowProfileAndSandboxFlags) {
  BrowserLaunch launch;
  launch.user_data_dir = "/tmp/profile-x";
  launch.width = 1100;
  launch.height = 720;
  auto user = browser_arguments(launch);
  // `launch.executable` keeps its default here, so it appears first as argv[0].
  EXPECT_EQ(user.front(), "/usr/bin/chromium");
  EXPECT_TRUE(has(user, "--remote-debugging-pipe"));
  EXPECT_TRUE(has(user, "--user-data-dir=/tmp/profile-x"));
  EXPECT_TRUE(has(user, "--window-size=1100,720"));
  EXPECT_TRUE(has(user, "--class=pavo-mail"));
  EXPECT_FALSE(has(user, "--no-sandbox"));
  // `--app=` is pushed after every optional flag, so it stays last whatever else is set.
  EXPECT_TRUE(user.back().starts_with("--app="));
  launch.as_root = true;
  auto root = browser_arguments(launch);
  EXPECT_TRUE(has(root, "--no-sandbox"));
  EXPECT_TRUE(has(root, "--test-type"));
}

// The log's path comes from the environment and may lie in a shared folder such as /tmp, where
// another user can put something in its place first.
TEST(BrowserLogTest, OnlyARegularFileOfOursIsWrittenNeverWhatWasPutInItsPlace) {
  namespace fs = std::filesystem;
  // The folder is named after the pid so that runs in parallel do not share it.
  const fs::path dir = fs::temp_directory_path() / ("pavo-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
  const fs::path log = dir / "browser.log", target = dir / "target";
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false: cannot be set up here (skipped)
  };
  // This is set by the FIFO case's plant and read and closed by the loop. It is reset to -1 so
  // later cases skip the reader check.
  int reader = -1;
  const std::vector<Case> refused = {
      {"a link to a file of ours", [&] { write(target, "kept\n"); return ::symlink(target.c_str(), log.c_str()) == 0; }},
      {"a link to nowhere (would create its target)", [&] { return ::symlink(target.c_str(), log.c_str()) == 0; }},
      {"a FIFO someone reads", [&] {
         if (::mkfifo(log.c_str(), 0666) != 0) return false;
         reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
         return reader >= 0;
       }},
      {"a file of another user", [&] {
         write(log, "theirs\n");
         // Changing the owner needs root, so this case is skipped for other users.
         return ::geteuid() == 0 && ::chown(log.c_str(), 65534, 65534) == 0;
       }},
  };
  // Each case starts with neither the log nor the target present, so one case's leftovers cannot
  // plant the next.
  for (const auto& c : refused) {
    fs::remove(log);
    fs::remove(target);
    if (!c.plant()) {
      std::cout << "[ SKIPPED ] " << c.name << ": cannot be set up here (uid " << ::geteuid() << ")\n";
      continue;
    }
    pavo::UniqueFd fd = open_browser_log(log.string());
    EXPECT_FALSE(fd) << c.name;
    // If the open wrongly succeeded, the write here lets the target and reader checks below show
    // where the output would have gone.
    if (fd) (void)!::write(fd.get(), "leak\n", 5);
    // For the dangling link the target must not have been created, and for the link to our file
    // its text must be unchanged.
    EXPECT_TRUE(!fs::exists(target) || read(target) == "kept\n") << c.name << ": written through";
    if (reader >= 0) {
      char buffer[16];
      // Nothing was written, so the non-blocking read returns 0 at end of file or -1 with no data.
      EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << c.name << ": the reader got the log";
      ::close(reader);
      reader = -1;
    }
  }
  // A missing file is made owner-only whatever the umask; one of ours is appended to.
  fs::remove(log);
  // With the umask cleared, the 0600 seen below can only come from the mode `open_browser_log`
  // passes itself.
  const mode_t old_mask = ::umask(0);
  pavo::UniqueFd fresh = open_browser_log(log.string());
  ::umask(old_mask);
  ASSERT_TRUE(fresh);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::write(fresh.get(), "one\n", 4), 4);
  // A second open must append after "one\n" rather than truncate, since the file is opened without
  // truncation and with `O_APPEND`.
  pavo::UniqueFd again = open_browser_log(log.string());
  ASSERT_TRUE(again);
  ASSERT_EQ(::write(again.get(), "two\n", 4), 4);
  EXPECT_EQ(read(log), "one\ntwo\n");
  fs::remove_all(dir);
}

TEST(AssetServerTest, ServesDecompressedBytesWithTheirTypeAndRefusesUnknownKeys) {
  testing::ContextFixture fixture;
  fixture.add("/index.html", "<!doctype html><title>PAVO Mail</title>");
  fixture.add("/pavo-mail-ui.json", R"({"version":1})");
  Context context = fixture.make({});
  AssetServer server(context);
  struct Case {
    const char* path;
    int status;
    const char* type;
  };
  // The query and fragment are ignored, lookup is case-sensitive, and an unknown path gets a 404
  // in plain text.
  for (const Case& c : std::initializer_list<Case>{
           {"/", 200, "text/html; charset=utf-8"},
           {"/index.html?x=1#top", 200, "text/html; charset=utf-8"},
           {"/pavo-mail-ui.json", 200, "application/json; charset=utf-8"},
           {"/assets/none.js", 404, "text/plain; charset=utf-8"},
           {"/INDEX.HTML", 404, "text/plain; charset=utf-8"},
       }) {
    ServedAsset served = server.serve(c.path);
    EXPECT_EQ(served.status, c.status) << c.path;
    EXPECT_EQ(served.content_type, c.type) << c.path;
  }
  EXPECT_EQ(server.serve("/").body, "<!doctype html><title>PAVO Mail</title>");

  // A damaged entry is a server error, not a page of garbage.
  std::vector<std::uint8_t> bad{1, 2, 3, 4};
  Asset broken{"/broken.js", bad, 10};
  // The span points at the local `broken`, so `broken_server` must not outlive this scope.
  context.assets = std::span<const Asset>(&broken, 1);
  AssetServer broken_server(context);
  EXPECT_EQ(broken_server.serve("/broken.js").status, 500);
}

TEST(AssetServerTest, TheDefaultIconIsTheFaviconOfPagesWithoutOne) {
  testing::ContextFixture fixture;
  Context context = fixture.make({});
  EXPECT_EQ(AssetServer(context).serve("/favicon.ico").status, 404);  // no icon compiled in

  // The bytes 1 to 16 make every channel of every pixel distinct, so their order in the icon can
  // be checked.
  std::vector<std::uint8_t> rgba(2 * 2 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i + 1);
  context.icon_rgba = rgba;
  context.icon_width = 2;
  context.icon_height = 2;
  ServedAsset icon = AssetServer(context).serve("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.content_type, "image/x-icon");
  // The standard ICO layout: a 6-byte header, a 16-byte directory entry and a 40-byte bitmap
  // header. Then come 2×2×4 pixel bytes and an AND mask of 2 rows padded to 4 bytes each.
  ASSERT_EQ(icon.body.size(), 6u + 16u + 40u + 16u + 8u);
  // Reserved 0, type 1 for an icon, and a count of one image.
  EXPECT_EQ(icon.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  // The last row of the image comes first, each pixel as blue, green, red, alpha.
  EXPECT_EQ(icon.body.substr(62, 4), std::string("\x0b\x0a\x09\x0c", 4));
  // The bottom row takes 8 bytes, so the top row begins at 70. Offset 74 is then its second pixel,
  // bytes 5 to 8, stored as 7, 6, 5, 8.
  EXPECT_EQ(icon.body.substr(74, 4), std::string("\x07\x06\x05\x08", 4));

  // A 2×3 image needs 24 bytes but only 16 are given, so no icon is served.
  context.icon_height = 3;  // data and size disagree
  EXPECT_EQ(AssetServer(context).serve("/favicon.ico").status, 404);
}

TEST(AssetServerTest, Base64MatchesTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // 0xfb 0xff 0x00 splits into the 6-bit values 62, 63, 60 and 0. That reaches '+' and '/', the
  // two characters the standard alphabet picks.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\x00", 3)), "+/8A");
}

}  // namespace
}  // namespace window_shell

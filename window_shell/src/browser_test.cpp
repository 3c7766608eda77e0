// The browser's command line and the asset table as the app origin serves it.
#include <gtest/gtest.h>

#include <algorithm>

#include "assets.hpp"
#include "browser.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

bool has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(BrowserArgumentsTest, DebuggingPortFollowsTheVariable) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* port;   // "" : no port
  };
  for (const Case& c : std::initializer_list<Case>{{nullptr, "19302"}, {"0", ""}, {"", ""}, {"9333", "9333"}}) {
    if (c.value)
      ::setenv("PAVO_REMOTE_DEBUGGING_PORT", c.value, 1);
    else
      ::unsetenv("PAVO_REMOTE_DEBUGGING_PORT");
    BrowserLaunch launch;
    launch.remote_debugging_port = debugging_port_from_env();
    EXPECT_EQ(launch.remote_debugging_port, c.port) << (c.value ? c.value : "unset");
    auto args = browser_arguments(launch);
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
  EXPECT_EQ(user.front(), "/usr/bin/chromium");
  EXPECT_TRUE(has(user, "--remote-debugging-pipe"));
  EXPECT_TRUE(has(user, "--user-data-dir=/tmp/profile-x"));
  EXPECT_TRUE(has(user, "--window-size=1100,720"));
  EXPECT_TRUE(has(user, "--class=pavo-mail"));
  EXPECT_FALSE(has(user, "--no-sandbox"));
  EXPECT_TRUE(user.back().starts_with("--app="));
  launch.as_root = true;
  auto root = browser_arguments(launch);
  EXPECT_TRUE(has(root, "--no-sandbox"));
  EXPECT_TRUE(has(root, "--test-type"));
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
  context.assets = std::span<const Asset>(&broken, 1);
  AssetServer broken_server(context);
  EXPECT_EQ(broken_server.serve("/broken.js").status, 500);
}

TEST(AssetServerTest, TheDefaultIconIsTheFaviconOfPagesWithoutOne) {
  testing::ContextFixture fixture;
  Context context = fixture.make({});
  EXPECT_EQ(AssetServer(context).serve("/favicon.ico").status, 404);  // no icon compiled in

  std::vector<std::uint8_t> rgba(2 * 2 * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i + 1);
  context.icon_rgba = rgba;
  context.icon_width = 2;
  context.icon_height = 2;
  ServedAsset icon = AssetServer(context).serve("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.content_type, "image/x-icon");
  ASSERT_EQ(icon.body.size(), 6u + 16u + 40u + 16u + 8u);
  EXPECT_EQ(icon.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  // The last row of the image comes first, each pixel as blue, green, red, alpha.
  EXPECT_EQ(icon.body.substr(62, 4), std::string("\x0b\x0a\x09\x0c", 4));
  EXPECT_EQ(icon.body.substr(74, 4), std::string("\x07\x06\x05\x08", 4));

  context.icon_height = 3;  // data and size disagree
  EXPECT_EQ(AssetServer(context).serve("/favicon.ico").status, 404);
}

TEST(AssetServerTest, Base64MatchesTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\x00", 3)), "+/8A");
}

}  // namespace
}  // namespace window_shell

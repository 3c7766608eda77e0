// Which targets live and which requests leave: the application window only.
#include <gtest/gtest.h>

#include "target_policy.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

constexpr const char* kFirst = "data:text/html,first";
constexpr const char* kOrigin = "http://pavo.localhost";

TEST(TargetPolicyTest, TheWindowIsTheFirstPageOnTheStartDocumentAndEveryOtherPageCloses) {
  struct Case {
    json info;
    bool app_known;
    TargetDecision expected;
  };
  const json app{{"type", "page"}, {"url", kFirst}, {"targetId", "A"}};
  const std::vector<Case> cases{
      {app, false, TargetDecision::AppWindow},
      // Reported before its first navigation has begun.
      {{{"type", "page"}, {"url", ""}}, false, TargetDecision::AppWindow},
      // A second window on the start document is not the app's.
      {app, true, TargetDecision::Close},
      {{{"type", "page"}, {"url", "chrome://newtab/"}}, false, TargetDecision::Close},
      {{{"type", "page"}, {"url", ""}}, true, TargetDecision::Close},
      {{{"type", "page"}, {"url", "chrome://newtab/"}}, true, TargetDecision::Close},
      {{{"type", "page"}, {"url", ""}, {"openerId", "A"}}, true, TargetDecision::Close},
      {{{"type", "page"}, {"url", "http://127.0.0.1:9/middle"}}, true, TargetDecision::Close},
      {{{"type", "page"}, {"url", "devtools://devtools/bundled/inspector.html"}}, true, TargetDecision::Close},
      // The print preview starts as "other"; the browser's own views and workers are left alone.
      {{{"type", "other"}, {"url", ""}}, true, TargetDecision::Release},
      {{{"type", "browser_ui"}, {"url", "chrome://omnibox-popup.top-chrome/"}}, true, TargetDecision::Release},
      {{{"type", "service_worker"}, {"url", "http://pavo.localhost/sw.js"}}, true, TargetDecision::Release},
      {json(), true, TargetDecision::Release},
      // A debugging client's own session on the browser.
      {{{"type", "browser"}, {"url", ""}}, true, TargetDecision::Ignore},
      {{{"type", "browser"}, {"url", ""}}, false, TargetDecision::Ignore},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_target(c.info, kFirst, c.app_known), c.expected) << c.info.dump() << " known=" << c.app_known;
}

TEST(TargetPolicyTest, DeveloperToolsWindowsAreRecognised) {
  EXPECT_TRUE(is_developer_tools_window({{"type", "page"}, {"url", "devtools://devtools/bundled/devtools_app.html"}}));
  EXPECT_FALSE(is_developer_tools_window({{"type", "page"}, {"url", "http://pavo.localhost/index.html"}}));
  EXPECT_FALSE(is_developer_tools_window({{"type", "other"}, {"url", "devtools://devtools/x"}}));
  EXPECT_FALSE(is_developer_tools_window(json()));
}

TEST(TargetPolicyTest, OnlyTheWindowsOwnFramesReachTheNetworkOrTheAppOrigin) {
  AppFrames frames;
  frames.set_main("MAIN");
  frames.attached("CHILD");
  frames.attached("GONE");
  frames.detached("GONE");
  struct Case {
    const char* frame;
    const char* url;
    const char* type;
    RequestDecision expected;
  };
  const std::vector<Case> cases{
      {"MAIN", "http://pavo.localhost/index.html", "Document", RequestDecision::Serve},
      {"MAIN", "http://pavo.localhost/assets/a.js", "Script", RequestDecision::Serve},
      {"CHILD", "http://pavo.localhost/frame.html", "Document", RequestDecision::Serve},
      {"MAIN", "http://example.com/", "Document", RequestDecision::StayInPlace},
      // Another origin that merely begins like the app's.
      {"MAIN", "http://pavo.localhost.example.com/", "Document", RequestDecision::StayInPlace},
      // No frame shows a document of another origin.
      {"CHILD", "http://127.0.0.1:9/body.html", "Document", RequestDecision::Refuse},
      {"MAIN", "http://127.0.0.1:9/next.html", "Other", RequestDecision::Refuse},
      {"MAIN", "http://pavo.localhost/favicon.ico", "Other", RequestDecision::Serve},
      {"MAIN", "http://127.0.0.1:9854/v1/accounts", "XHR", RequestDecision::Continue},
      // Pages that are not the window (a middle-clicked link, a window opened without an
      // opener, a form sent to a new window) and frames nobody reported.
      {"OTHER", "http://127.0.0.1:9/middle", "Document", RequestDecision::Refuse},
      {"OTHER", "http://pavo.localhost/index.html", "Document", RequestDecision::Refuse},
      {"GONE", "http://127.0.0.1:9/late", "Document", RequestDecision::Refuse},
      {"", "http://pavo.localhost/assets/a.js", "Script", RequestDecision::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_request(frames, c.frame, c.url, c.type, kOrigin), c.expected) << c.frame << " " << c.url;
}

TEST(TargetPolicyTest, BeforeTheWindowIsKnownNothingIsServed) {
  AppFrames frames;
  EXPECT_EQ(decide_request(frames, "", "http://pavo.localhost/index.html", "Document", kOrigin), RequestDecision::Refuse);
  EXPECT_EQ(decide_request(frames, "X", "http://pavo.localhost/index.html", "Document", kOrigin), RequestDecision::Refuse);
}

}  // namespace
}  // namespace window_shell

// The access list and dispatch, with a fake browser side that only collects the answers.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dispatch.hpp"
#include "user_dirs.hpp"

namespace window_shell {
namespace {

using nlohmann::json;

TEST(GlobTest, MatchesWindowLabelsAndPaths) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"main", "main", true},
           {"main", "Main", false},
           {"main", "main2", false},
           {"*", "google-oauth", true},
           {"google-*", "google-oauth", true},
           {"ma?n", "main", true},
           {"ma?n", "ma/n", false},  // "?" is one character, but never "/"
           {"?", "/", false},
           {"/d/**", "/d/a", true},
           {"/d/**", "/d/a/b/c.txt", true},
           {"/d/**", "/d", false},
           {"/d/**", "/dx/a", false},
           {"/d/*", "/d/a", true},
           {"/d/*", "/d/a/b", false},
           {"/d/*.pdf", "/d/x.pdf", true},
           {"/d/**/*.pdf", "/d/a/b/x.pdf", true},
       }) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// Collects what a request answered, as the page would receive it.
struct Answers {
  std::mutex mutex;
  std::vector<std::pair<bool, json>> got;
  Deliver deliver() {
    return [this](bool ok, std::string text) {
      std::lock_guard lock(mutex);
      got.emplace_back(ok, json::parse(text));
    };
  }
};

struct DispatchFixture : ::testing::Test {
  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::string> handled;
  InvokeHandler handler = [this](Invoke& request) {
    if (request.command != "known" && request.command != "known_undefined_scope") return false;
    handled.push_back(request.command);
    request.responder.resolve({{"scope", request.scope ? request.scope->allow.front() : "none"},
                               {"args", request.args}});
    return true;
  };
  Dispatcher dispatcher{context, plugins, handler};

  DispatchFixture() {
    context.access["known"] = {Grant{{"oauth"}, {}, std::nullopt, true}, Grant{{"m*"}, {}, 3, true}};
    context.access["unhandled"] = {Grant{{"main"}, {}, std::nullopt, true}};
    context.access["remote_ok"] = {Grant{{"main"}, {}, std::nullopt, false}};
    context.access["plugin:demo|ping"] = {Grant{{"main"}, {}, std::nullopt, true}};
    context.access["plugin:absent|ping"] = {Grant{{"main"}, {}, std::nullopt, true}};
    context.scopes[3] = Scope{{"$DOWNLOAD/**"}, {}};
    context.access["known_undefined_scope"] = {Grant{{"main"}, {}, 9, true}};  // no scope 9
  }

  std::pair<bool, json> call(const std::string& command, json args = json::object(), Caller caller = {"main", true}) {
    Answers answers;
    dispatcher.dispatch(command, std::move(args), caller, make_responder(command, answers.deliver()));
    EXPECT_EQ(answers.got.size(), 1u) << command;
    return answers.got.empty() ? std::pair<bool, json>{false, nullptr} : answers.got.front();
  }
};

TEST_F(DispatchFixture, RefusesBeforeAnyHandlerRuns) {
  EXPECT_EQ(call("nope"), std::make_pair(false, json("Command \"nope\" is not allowed by the application's access list")));
  EXPECT_EQ(call("Known"), std::make_pair(false, json("Command \"Known\" is not allowed by the application's access list")));
  EXPECT_EQ(call("known", json::object(), {"settings", true}),
            std::make_pair(false, json("Command \"known\" is not allowed for the window \"settings\"")));
  EXPECT_EQ(call("known", json::object(), {"main", false}),
            std::make_pair(false, json("Command \"known\" is not allowed for pages outside the application")));
  // A grant naming a scope that does not exist refuses; it never runs the command unscoped.
  EXPECT_EQ(call("known_undefined_scope"),
            std::make_pair(false, json("Command \"known_undefined_scope\" names a scope that the application does not define")));
  EXPECT_TRUE(handled.empty());
}

TEST_F(DispatchFixture, AllowedCommandsReachTheirHandlerWithTheGrantScope) {
  EXPECT_EQ(call("known", {{"a", 1}}), std::make_pair(true, json({{"scope", "$DOWNLOAD/**"}, {"args", {{"a", 1}}}})));
  EXPECT_EQ(call("known", {{"a", 1}}, {"oauth", true}), std::make_pair(true, json({{"scope", "none"}, {"args", {{"a", 1}}}})));
  EXPECT_EQ(call("known", json::array({1})).second["args"], json::object());  // arguments are an object
  EXPECT_EQ(call("unhandled"), std::make_pair(false, json("Command \"unhandled\" is not available in this application")));
  EXPECT_EQ(call("remote_ok", json::object(), {"main", false}).second,
            json("Command \"remote_ok\" is not available in this application"));
  EXPECT_EQ(handled.size(), 3u);
}

class DemoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "demo"; }
  bool handle(std::string_view command, Invoke& request) override {
    if (command != "ping") return false;
    request.responder.resolve("pong from " + request.window_label);
    return true;
  }
};

TEST_F(DispatchFixture, PluginCommandsGoToTheirPlugin) {
  plugins.push_back(std::make_unique<DemoPlugin>());
  EXPECT_EQ(call("plugin:demo|ping"), std::make_pair(true, json("pong from main")));
  EXPECT_EQ(call("plugin:absent|ping").second, json("Command \"plugin:absent|ping\" is not available in this application"));
}

TEST(ResponderTest, AnswersOnceAcrossThreadsAndNeverLeavesThePageWaiting) {
  Answers answers;
  {
    Responder responder = make_responder("race", answers.deliver());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([responder, i] {
        if (i % 2)
          responder.resolve(i);
        else
          responder.reject("no " + std::to_string(i));
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(answers.got.size(), 1u);

  Answers dropped;
  { Responder forgotten = make_responder("forgotten", dropped.deliver()); }
  ASSERT_EQ(dropped.got.size(), 1u);
  EXPECT_EQ(dropped.got.front(), std::make_pair(false, json("Command \"forgotten\" ended without an answer")));

  Answers text;
  make_responder("bytes", text.deliver()).resolve(std::string("caf\xC3\xA9 \xFF"));
  ASSERT_EQ(text.got.size(), 1u);
  EXPECT_EQ(text.got.front().second, json("caf\xC3\xA9 \xEF\xBF\xBD"));
}

TEST(ScopeTest, DownloadScopeAllowsOnlyPathsBelowTheDownloadsFolder) {
  ::setenv("XDG_DOWNLOAD_DIR", "/home/u/Downloads/", 1);
  Scope scope{{"$DOWNLOAD/**"}, {"$DOWNLOAD/secret/**"}};
  struct Case {
    const char* path;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/home/u/Downloads/a.pdf", true},
           {"/home/u/Downloads/x/y/z.txt", true},
           {"/home/u/Downloads/./b.txt", true},
           {"/home/u/Downloads", false},
           {"/home/u/Downloads/../.ssh/id_rsa", false},
           {"/home/u/Downloads2/a.pdf", false},
           {"/home/u/Downloads/secret/k.txt", false},
           {"Downloads/a.pdf", false},
       }) {
    EXPECT_EQ(scope_allows(scope, c.path), c.allowed) << c.path;
  }
  EXPECT_FALSE(scope_allows(Scope{{"$NOWHERE/**"}, {}}, "/home/u/Downloads/a.pdf"));
  ::unsetenv("XDG_DOWNLOAD_DIR");
}

}  // namespace
}  // namespace window_shell

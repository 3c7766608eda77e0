// The application's life: building, the setup hook, the window's end, the browser process and
// what the window may navigate to.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "host.hpp"
#include "test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;
namespace fs = std::filesystem;

TEST(LifecycleTest, BuildFailsWithAClearTextWhenTheBrowserIsMissing) {
  TempDir dir;
  ::setenv("PAVO_CHROMIUM", "/nonexistent/chromium", 1);
  ContextFixture fixture;
  auto app = Builder().user_data_dir(dir.path() / "p").build(fixture.make({}));
  ::unsetenv("PAVO_CHROMIUM");
  ASSERT_FALSE(app);
  EXPECT_THAT(app, FailsWith("Cannot start the browser /nonexistent/chromium: No such file or directory"));
}

// The failure names how the browser ended, so that one seen once explains itself.
TEST(LifecycleTest, ABrowserThatEndsBeforeTheWindowOpensIsAFailure) {
  const struct {
    const char* browser;
    const char* how;
  } cases[] = {{"/bin/true", "status 0"}, {"/bin/false", "status 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser);
    TempDir dir;
    ::setenv("PAVO_CHROMIUM", c.browser, 1);
    ContextFixture fixture;
    bool hook_ran = false;
    auto app = Builder()
                   .user_data_dir(dir.path() / "p")
                   .setup([&](App&) -> pavo::Result<void> {
                     hook_ran = true;
                     return {};
                   })
                   .build(fixture.make({}));
    ::unsetenv("PAVO_CHROMIUM");
    ASSERT_TRUE(app) << app.error();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app->run(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("PAVO Mail: the browser ended before its window opened (") + c.how + ")\n");
    EXPECT_FALSE(hook_ran);
  }
}

TEST(LifecycleTest, SetupHookRunsOnceTheMainWindowExists) {
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/index.html", page_running("result = { title: document.title };"));
  ensure_display();
  ::setenv("PAVO_REMOTE_DEBUGGING_PORT", "0", 1);
  std::vector<std::string> seen;
  bool reported = false;
  auto app = Builder()
                 .user_data_dir(dir.path() / "p")
                 .setup([&](App& app) -> pavo::Result<void> {
                   auto main = app.get_webview_window("main");
                   seen.push_back(main ? main->label + "/" + main->title : "none");
                   seen.push_back(app.get_webview_window("google-oauth") ? "oauth" : "no oauth");
                   return {};
                 })
                 .invoke_handler([&](Invoke& request) {
                   reported = true;
                   request.responder.resolve(nullptr);
                   request.app->exit();
                   return true;
                 })
                 .build(fixture.make({{"report", {main_grant()}}}));
  ASSERT_TRUE(app) << app.error();
  EXPECT_FALSE(app->get_webview_window("main"));
  EXPECT_EQ(app->run(), 0);
  EXPECT_TRUE(reported);
  EXPECT_EQ(seen, (std::vector<std::string>{"main/PAVO Mail", "no oauth"}));
}

TEST(LifecycleTest, FailingSetupHookEndsTheProcessWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ensure_display();
  ::setenv("PAVO_REMOTE_DEBUGGING_PORT", "0", 1);
  EXPECT_EXIT(
      {
        ContextFixture fixture;
        fixture.add("/index.html", "<!doctype html><title>t</title>");
        auto app = Builder()
                       .user_data_dir(dir.path() / "p")
                       .setup([](App&) -> pavo::Result<void> { return pavo::fail("PAVO Mail main window was not created"); })
                       .build(fixture.make({}));
        if (!app) std::_Exit(3);
        std::_Exit(app->run() == 0 ? 4 : 5);
      },
      ::testing::ExitedWithCode(1),
      "^Failed to setup app: error encountered during setup hook: PAVO Mail main window was not created\n$");
}

TEST(LifecycleTest, ClosingTheWindowEndsTheLoop) {
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/index.html", R"(<!doctype html><script>
    // Scripts may close a window that holds one document only; the start page leaves the
    // history shortly after this page arrives.
    const closeWhenAlone = () => (history.length === 1 ? window.close() : setTimeout(closeWhenAlone, 20));
    window.__PAVO_SHELL__.invoke('late');
    window.__PAVO_SHELL__.invoke('closing').then(closeWhenAlone);
  </script>)");
  ensure_display();
  ::setenv("PAVO_REMOTE_DEBUGGING_PORT", "0", 1);
  int closing = 0;
  std::vector<Responder> late;
  {
    auto app = Builder()
                   .user_data_dir(dir.path() / "p")
                   .invoke_handler([&](Invoke& request) {
                     if (request.command == "late") {
                       late.push_back(request.responder);  // a task that is still running
                       return true;
                     }
                     ++closing;
                     request.responder.resolve(nullptr);
                     return true;
                   })
                   .build(fixture.make({{"closing", {main_grant()}}, {"late", {main_grant()}}}));
    ASSERT_TRUE(app) << app.error();
    EXPECT_EQ(app->run(), 0);
  }
  EXPECT_EQ(closing, 1);
  // The task ends after the application: its answer goes nowhere, and nothing breaks.
  ASSERT_EQ(late.size(), 1u);
  late.front().resolve("too late");
  late.clear();
}

// The browser going away under an open window (a crash, a kill) is no normal close: it is
// reported and the status is not 0; its temporary folder goes all the same.
TEST(LifecycleTest, ABrowserThatDiesUnderTheWindowIsReported) {
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/index.html", R"(<!doctype html><script>window.__PAVO_SHELL__.invoke('opened');</script>)");
  ensure_display();
  ::setenv("PAVO_REMOTE_DEBUGGING_PORT", "0", 1);
  const std::string profile = (dir.path() / "p").string();
  // The browser: this process's child started with the profile.
  auto browser_pid = [&]() -> pid_t {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      std::ifstream stat(entry.path() / "stat");
      const std::string stat_text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = stat_text.rfind(')');
      if (close == std::string::npos || text.find("--user-data-dir=" + profile + '\0') == std::string::npos) continue;
      std::istringstream rest(stat_text.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid()) return std::stoi(name);
    }
    return -1;
  };
  pid_t killed = -1;
  auto app = Builder()
                 .user_data_dir(profile)
                 .invoke_handler([&](Invoke& request) {
                   killed = browser_pid();
                   if (killed > 0) ::kill(killed, SIGKILL);
                   request.responder.resolve(nullptr);
                   return true;
                 })
                 .build(fixture.make({{"opened", {main_grant()}}}));
  ASSERT_TRUE(app) << app.error();
  ::testing::internal::CaptureStderr();
  const int status = app->run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_GT(killed, 0) << "no browser found";
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("PAVO Mail: the browser ended unexpectedly (signal 9)\n"), std::string::npos) << err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    if (entry.path().filename().string().starts_with("pavo-") && entry.path().filename().string().size() == 11)
      left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "the browser's temporary folder";
}

TEST(LifecycleTest, TheWindowStaysOnTheAppOrigin) {
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/index.html", R"(<!doctype html><script>
    location.href = 'http://example.invalid/elsewhere';
    setTimeout(() => { location.href = '/second.html?from=' + encodeURIComponent(location.href); }, 500);
  </script>)");
  fixture.add("/second.html", page_running(R"js(
    // Windows that the page opens itself are closed again: only the app window exists.
    const popup = window.open('/second.html?popup', '_blank');
    for (let i = 0; i < 500 && popup && !popup.closed; i++) await new Promise((r) => setTimeout(r, 20));
    result = { href: location.href, popupClosed: !popup || popup.closed };
  )js"));
  Session session(dir.path() / "p");
  json report = session.run(fixture.make({{"report", {main_grant()}}}));
  EXPECT_EQ(report, json({{"href", "http://pavo.localhost/second.html?from=http%3A%2F%2Fpavo.localhost%2Findex.html"},
                          {"popupClosed", true}}));
}

TEST(LifecycleTest, PageDialogsAreShownByTheBrowser) {
  TempDir dir;
  ensure_display();
  ContextFixture fixture;
  fixture.add("/index.html", "<!doctype html><script>setTimeout(() => alert('Mail sent'), 0);</script>");
  Context context = fixture.make({});
  BrowserLaunch launch;
  launch.executable = browser_executable_from_env();
  launch.user_data_dir = dir.path() / "p";
  launch.as_root = ::geteuid() == 0;
  auto browser = launch_browser(launch);
  ASSERT_TRUE(browser) << browser.error();
  auto io = std::make_shared<asio::io_context>();
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler handler;
  Dispatcher dispatcher(context, plugins, handler);
  json dialog;
  std::shared_ptr<Host> host;
  HostOptions options;
  options.scripts = {std::string(global_api_script())};
  options.window_label = "main";
  options.start_url = "http://pavo.localhost/index.html";
  options.on_dialog = [&](const json& params) {
    dialog = params;
    host->close();
  };
  host = std::make_shared<Host>(io, context, dispatcher, options);
  host->start(*browser, [] {}, [&] { io->stop(); });
  io->run_for(std::chrono::seconds(60));
  EXPECT_EQ(dialog.value("type", ""), "alert");
  EXPECT_EQ(dialog.value("message", ""), "Mail sent");
  // The browser has a dialog of its own for the page: the user sees and answers it there.
  EXPECT_EQ(dialog.value("hasBrowserHandler", false), true);
}

TEST(BrowserProcessTest, GetsOnlyItsPipesAndTakesItsHelpersAlongWhenItEnds) {
  TempDir dir;
  fs::path fake = dir.path() / "fake-browser.sh";
  fs::path fds = dir.path() / "fds.txt";
  fs::path helper = dir.path() / "helper.pid";
  // Each file is written whole under another name and then renamed: once it exists, it is complete.
  std::ofstream(fake) << "#!/bin/sh\nls /proc/$$/fd > '" << fds.string() << ".tmp'\nmv '" << fds.string()
                      << ".tmp' '" << fds.string() << "'\nsleep 300 &\necho $! > '" << helper.string()
                      << ".tmp'\nmv '" << helper.string() << ".tmp' '" << helper.string() << "'\nexec sleep 300\n";
  fs::permissions(fake, fs::perms::owner_all);
  BrowserLaunch launch;
  launch.executable = fake.string();
  launch.user_data_dir = dir.path() / "p";
  pid_t helper_pid = 0;
  {
    auto browser = launch_browser(launch);
    ASSERT_TRUE(browser) << browser.error();
    for (int i = 0; i < 3000 && !fs::exists(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream(helper) >> helper_pid;
    ASSERT_GT(helper_pid, 0);
    EXPECT_EQ(::getpgid(helper_pid), browser->pid());
    // The shell that stands in for the browser keeps its script open above 9; below that it
    // must hold exactly the standard streams and the two pipe ends.
    std::vector<int> low;
    std::ifstream in(fds);
    for (int fd; in >> fd;)
      if (fd < 10) low.push_back(fd);
    std::sort(low.begin(), low.end());
    EXPECT_EQ(low, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // The helper is gone (or a zombie about to be reaped by init).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper_pid) + "/stat");
    std::string pid, name, state;
    gone = !(stat >> pid >> name >> state) || state == "Z";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace window_shell

namespace window_shell {
namespace {

bool process_gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    if (!(stat >> id >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BrowserProcessTest, EndsWhenTheShellDiesWithoutCleaningUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying process runs this test from its start again: it finds the folder by name.
  std::optional<testing::TempDir> made;
  fs::path shared;
  if (const char* given = std::getenv("PAVO_DEATH_TEST_DIR")) {
    shared = given;
  } else {
    made.emplace();
    shared = made->path();
    ::setenv("PAVO_DEATH_TEST_DIR", shared.c_str(), 1);
  }
  struct Dir {
    fs::path p;
    const fs::path& path() const { return p; }
  } dir{shared};
  fs::path fake = dir.path() / "fake-browser.sh";
  fs::path pid_file = dir.path() / "browser.pid";
  std::ofstream(fake) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".tmp'\nmv '" << pid_file.string()
                      << ".tmp' '" << pid_file.string() << "'\nexec sleep 300\n";
  fs::permissions(fake, fs::perms::owner_all);
  EXPECT_EXIT(
      {
        BrowserLaunch launch;
        launch.executable = fake.string();
        launch.user_data_dir = dir.path() / "p";
        auto browser = launch_browser(launch);
        for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::_Exit(browser ? 7 : 3);  // no destructor runs: only the kernel's guard is left
      },
      ::testing::ExitedWithCode(7), "");
  ::unsetenv("PAVO_DEATH_TEST_DIR");
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace window_shell

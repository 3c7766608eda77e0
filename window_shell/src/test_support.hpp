#pragma once
// Shared pieces of the window shell's tests: a display, a temporary home, and a small
// application context built by hand.
#include <brotli/encode.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "embedded_scripts.hpp"
#include "window_shell/app.hpp"

namespace window_shell::testing {

// An X server of its own (Xvfb), ended when this goes. A test whose window is stopped (SIGSTOP)
// uses one, so that it does not hold up the windows of other tests on a shared display. It does
// not reset when its last client leaves (-noreset): a reset drops a browser that connects at
// that moment, which then ends before its window opens.
class OwnDisplay {
 public:
  OwnDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    SpawnOptions options;
    options.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    options.extra_fds = {{fds[1], 3}};
    options.die_with_parent = true;
    auto pid = spawn(options);
    ::close(fds[1]);
    if (pid) pid_ = *pid;
    std::string number;
    char c;
    while (pid && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnDisplay() {
    if (pid_ <= 0 || ::getpid() != owner_) return;
    ::kill(pid_, SIGTERM);
    wait_for_exit(pid_, std::chrono::seconds(10));
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // ":N"; empty when it could not be started.
  const std::string& name() const { return name_; }

 private:
  pid_t owner_ = ::getpid();
  pid_t pid_ = -1;
  std::string name_;
};

// Shows what a browser of this test process wrote while a test ran, when the test failed.
class BrowserOutputOnFailure : public ::testing::EmptyTestEventListener {
 public:
  explicit BrowserOutputOnFailure(std::filesystem::path log) : log_(std::move(log)) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_, ec);
    start_ = ec ? 0 : size;
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result() || !info.result()->Failed()) return;
    std::ifstream in(log_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(start_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return;
    // The last lines are the ones that tell how it ended.
    constexpr std::size_t kMost = 6000;
    if (text.size() > kMost) text = "...\n" + text.substr(text.size() - kMost);
    std::fprintf(stderr, "The browser's output during this test:\n%s\n", text.c_str());
  }

 private:
  std::filesystem::path log_;
  std::uintmax_t start_ = 0;
};

// The browser's own output goes to a file beside this test process's temporary home (removed with
// it), and a failing test shows what was written meanwhile: a browser that ended early says why.
inline void keep_browser_output() {
  const char* home = std::getenv("PAVO_TEST_PROCESS_HOME");
  if (!home || !*home || std::getenv("PAVO_BROWSER_LOG")) return;
  const auto log = std::filesystem::path(home).parent_path() / "browser.log";
  ::setenv("PAVO_BROWSER_LOG", log.c_str(), 1);
  ::testing::UnitTest::GetInstance()->listeners().Append(new BrowserOutputOnFailure(log));
}

// A display for the browser: the one in DISPLAY, or an Xvfb of our own for the whole run.
inline void ensure_display() {
  static std::once_flag once;
  std::call_once(once, [] {
    keep_browser_output();
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return;
    static OwnDisplay own;
    ASSERT_FALSE(own.name().empty()) << "Xvfb did not report its display";
    ::setenv("DISPLAY", own.name().c_str(), 1);
  });
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pavo-shell-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> brotli(std::string_view raw) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Owns the bytes that a hand-made context points at.
struct ContextFixture {
  std::map<std::string, std::pair<std::string, std::vector<std::uint8_t>>> files;  // key -> (raw, brotli)
  std::vector<Asset> asset_table;

  void add(const std::string& key, std::string raw) {
    auto packed = brotli(raw);
    files[key] = {std::move(raw), std::move(packed)};
  }

  Context make(std::map<std::string, std::vector<Grant>, std::less<>> access, std::map<int, Scope> scopes = {}) {
    asset_table.clear();
    for (auto& [key, entry] : files)
      asset_table.push_back(Asset{key, std::span<const std::uint8_t>(entry.second), entry.first.size()});
    Context context;
    context.product_name = "PAVO Mail";
    context.version = "0.1.1";
    context.windows.push_back(WindowConfig{"main", "index.html", "PAVO Mail", 1100, 720});
    context.assets = asset_table;
    context.global_scripts = {global_api_script(), opener_api_script()};
    context.access = std::move(access);
    context.scopes = std::move(scopes);
    return context;
  }
};

inline Grant main_grant(std::optional<int> scope = std::nullopt) {
  return Grant{{"main", "google-oauth"}, {}, scope, true};
}

// An index page whose script runs `body` (an async function body with `invoke` in reach) and
// reports what it returns through the command "report".
inline std::string page_running(const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title></head><body>"
         "<script>\n(async () => {\nconst invoke = (c, a, o) => window.__PAVO_SHELL__.invoke(c, a, o);\n"
         "const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));\n"
         "let result;\ntry {\n" +
         body +
         "\n} catch (e) { result = { thrown: String(e && e.stack || e) }; }\n"
         "await invoke('report', { result });\n})();\n</script></body></html>";
}

// Answers "echo" with its arguments and "size" with the length of its argument "text"; other
// commands are left to others.
inline bool echo_or_size(Invoke& request) {
  if (request.command == "echo") {
    request.responder.resolve(request.args);
    return true;
  }
  if (request.command == "size") {
    request.responder.resolve(request.args.value("text", std::string()).size());
    return true;
  }
  return false;
}

// Runs the app until the page reports; returns the report.
class Session {
 public:
  explicit Session(const std::filesystem::path& profile) : profile_(profile) {}
  // The remote-debugging port the app serves ("0": none).
  void debugging_port(std::string value) { debugging_port_ = std::move(value); }

  // Builds and runs the app on a thread of its own; `extra` takes other commands.
  nlohmann::json run(Context context, std::vector<std::unique_ptr<Plugin>> plugins = {},
                     InvokeHandler extra = {}) {
    ensure_display();
    ::setenv("PAVO_REMOTE_DEBUGGING_PORT", debugging_port_.c_str(), 1);
    auto promise = std::make_shared<std::promise<nlohmann::json>>();
    auto future = promise->get_future();
    auto reported = std::make_shared<std::once_flag>();
    Builder builder;
    for (auto& plugin : plugins) builder.plugin(std::move(plugin));
    builder.user_data_dir(profile_).invoke_handler([promise, reported, extra](Invoke& request) {
      if (request.command == "report") {
        std::call_once(*reported, [&] { promise->set_value(request.args.value("result", nlohmann::json())); });
        request.responder.resolve(nullptr);
        if (request.app) request.app->exit();
        return true;
      }
      return extra ? extra(request) : false;
    });
    auto app = std::move(builder).build(std::move(context));
    if (!app) {
      ADD_FAILURE() << app.error();
      return nullptr;
    }
    // An application that ends before the page reported ends the wait at once.
    bool ended_first = false;
    std::thread loop([&] {
      status_ = app->run();
      std::call_once(*reported, [&] {
        ended_first = true;
        promise->set_value(nullptr);
      });
    });
    auto state = future.wait_for(std::chrono::seconds(60));
    if (state != std::future_status::ready) {
      app->exit();
      loop.join();
      ADD_FAILURE() << "the page did not report";
      return nullptr;
    }
    loop.join();
    if (ended_first) {
      ADD_FAILURE() << "the application ended (status " << status_ << ") before the page reported";
      return nullptr;
    }
    return future.get();
  }
  int status() const { return status_; }

 private:
  std::filesystem::path profile_;
  std::string debugging_port_ = "0";
  int status_ = -1;
};

}  // namespace window_shell::testing

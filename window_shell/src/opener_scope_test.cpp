// The opener's scope on real files and links, and its bound on helper processes, with the
// plug-in called directly (no window).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "dispatch.hpp"
#include "launch_gate.hpp"
#include "test_support.hpp"
#include "user_dirs.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace window_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds a temporary home whose Downloads folder holds a.pdf, a sub folder and links: one to a
// file outside, one to the home folder above it, one back to a.pdf, and one named "loop" that
// points at itself. XDG_DOWNLOAD_DIR and HOME are pointed at this tree, so the scope's $DOWNLOAD
// is this Downloads folder.
struct ScopeFixture {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path downloads = home / "Downloads";
  fs::path secret = dir.path() / "secret.txt";
  Scope scope{{"$DOWNLOAD/**"}, {}};

  ScopeFixture() {
    fs::create_directories(downloads / "sub");
    std::ofstream(downloads / "a.pdf") << "pdf";
    std::ofstream(secret) << "secret";
    fs::create_symlink(secret, downloads / "to-secret");
    fs::create_symlink(home, downloads / "to-home");
    fs::create_symlink(downloads / "a.pdf", downloads / "sub" / "to-a");
    // The relative target "loop" names the link itself, so it never resolves; the cases expect it
    // to be refused as outside.
    fs::create_symlink("loop", downloads / "loop");
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopeFixture() { ::unsetenv("XDG_DOWNLOAD_DIR"); }
  // Joins as plain text, so "..", NUL bytes and other odd pieces reach scoped_path exactly as
  // written.
  std::string in(const std::string& rest) const { return downloads.string() + rest; }
};

TEST(OpenerScope, PathsAreCheckedByTextAndAgainOnceLinksAreResolved) {
  ScopeFixture f;
  struct Case {
    std::string path;
    std::string outcome;  // the resolved path, or the end of the refusal
  };
  const std::string outside = "it is outside the allowed folders";
  const std::string control = "it holds a control character";
  // The std::string length arguments keep the embedded NUL: such paths must be refused for the
  // NUL, not read as the shorter C string before it.
  const std::vector<Case> cases = {
      {f.in("/a.pdf"), (f.downloads / "a.pdf").string()},
      {f.in("/sub/to-a"), (f.downloads / "a.pdf").string()},   // a link that stays inside
      {f.in("/sub/../a.pdf"), (f.downloads / "a.pdf").string()},
      {f.in("/not-yet.txt"), (f.downloads / "not-yet.txt").string()},
      {f.in(std::string("/..\0", 4)), control},                  // the C string would be the home folder
      {f.in(std::string("/a.pdf\0/../../x", 15)), control},
      {f.in("/a\x01.pdf"), control},
      {f.in("/a\n.pdf"), control},
      {f.in("/a\x7f.pdf"), control},
      {f.in("/a\xC2\x85.pdf"), control},                         // NEXT LINE, a C1 control
      {f.in("/to-secret"), outside},
      {f.in("/to-home"), outside},
      {f.in("/to-home/Downloads/a.pdf"), (f.downloads / "a.pdf").string()},
      {f.in("/loop"), outside},
      {f.in("/../secret.txt"), outside},
      {f.downloads.string(), outside},
      {"/etc/passwd", outside},
      {"Downloads/a.pdf", outside},
  };
  for (const auto& c : cases) {
    auto got = scoped_path(&f.scope, c.path, "open");
    // An outcome that begins with "/" is the resolved path a success must give; any other outcome
    // is the end of the refusal text.
    if (c.outcome.starts_with("/")) {
      ASSERT_TRUE(got) << json(c.path).dump() << ": " << got.error();
      EXPECT_EQ(got->string(), c.outcome);
    } else {
      ASSERT_FALSE(got) << json(c.path).dump() << " was allowed as " << got->string();
      // Refusals read "Not allowed to <verb> path <path>: <reason>", with the verb taken from the
      // third argument.
      EXPECT_TRUE(got.error().starts_with("Not allowed to open path ")) << got.error();
      EXPECT_TRUE(got.error().ends_with(c.outcome)) << got.error();
    }
  }
  EXPECT_THAT(scoped_path(&f.scope, f.in(std::string("/..\0", 4)), "show"),
              FailsWith("Not allowed to show path " + f.in("/..\\u0000") + ": it holds a control character"));
  // With no scope at all, even a path inside Downloads is refused.
  EXPECT_FALSE(scoped_path(nullptr, f.in("/a.pdf"), "show"));
}

// XDG_DOWNLOAD_DIR is switched to a link, and the file reached through it is allowed and comes
// back under the real folder, so the allowed folder is compared once it is resolved too.
TEST(OpenerScope, ADownloadsFolderThatIsALinkStillHoldsItsFiles) {
  ScopeFixture f;
  fs::path real = f.dir.path() / "real-downloads";
  fs::create_directories(real);
  std::ofstream(real / "b.txt") << "b";
  fs::path linked = f.home / "Linked";
  fs::create_symlink(real, linked);
  ::setenv("XDG_DOWNLOAD_DIR", linked.c_str(), 1);
  auto got = scoped_path(&f.scope, (linked / "b.txt").string(), "open");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, real / "b.txt");
}

// Calls one opener command and collects its answer.
class Calls {
 public:
  // Keeps a reference to the scope, so the Scope must outlive this object.
  explicit Calls(const Scope& scope) : scope_(scope), plugin_(opener_plugin()) {}

  void call(const std::string& sub, json args) {
    // The responder may run on another thread once the gate gives a turn, so each answer is parsed
    // as JSON and stored under the mutex.
    Invoke request{"plugin:opener|" + sub, std::move(args), "main", &scope_, nullptr,
                   make_responder("plugin:opener|" + sub, [this](bool ok, std::string text) {
                     std::lock_guard lock(mutex_);
                     answers_.emplace_back(ok, json::parse(text));
                     cv_.notify_all();
                   })};
    // handle returns false only for a command the plug-in does not know.
    ASSERT_TRUE(plugin_->handle(sub, request));
  }
  std::vector<std::pair<bool, json>> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 60 s and returns whatever has arrived, so callers check the count themselves.
    cv_.wait_for(lock, 60s, [&] { return answers_.size() >= count; });
    return answers_;
  }

 private:
  const Scope& scope_;
  std::unique_ptr<Plugin> plugin_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<bool, json>> answers_;
};

// A helper that notes how many copies of it run at once, then takes a while.
fs::path counting_helper(const fs::path& dir, const std::string& name) {
  // Each run makes its own run.<pid> folder, appends how many run.* folders exist at that moment
  // (itself included) to "counts", sleeps 0.2 s, then removes its folder.
  fs::path script = dir / name;
  std::ofstream(script) << "#!/bin/sh\nd='" << dir.string() << "'\nmkdir \"$d/run.$$\"\n"
                        << "ls -d \"$d\"/run.* | wc -l >> \"$d/counts\"\nsleep 0.2\nrmdir \"$d/run.$$\"\n";
  // owner_all includes execute, so the script can be spawned as a program.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The largest count logged, or 0 when no helper ever ran.
std::size_t most_at_once(const fs::path& dir) {
  std::ifstream in(dir / "counts");
  std::size_t most = 0, n = 0;
  while (in >> n) most = std::max(most, n);
  return most;
}

// Both the opener and gdbus point at counting scripts in one folder, so every helper counts toward
// the same total. The gdbus script exits 0, so show_items succeeds without falling back to the
// opener.
TEST(OpenerScope, AFloodOfCommandsRunsAFewHelpersAtATimeAndRefusesTheRest) {
  ScopeFixture f;
  fs::path helpers = f.dir.path() / "helpers";
  fs::create_directories(helpers);
  ::setenv("PAVO_OPENER", counting_helper(helpers, "opener.sh").c_str(), 1);
  ::setenv("PAVO_GDBUS", counting_helper(helpers, "gdbus.sh").c_str(), 1);
  Calls calls(f.scope);
  constexpr std::size_t kOpens = 200, kReveals = 40;
  for (std::size_t i = 0; i < kOpens; ++i) calls.call("open_path", {{"path", f.in("/a.pdf")}});
  for (std::size_t i = 0; i < kReveals; ++i) calls.call("reveal_item_in_dir", {{"paths", {f.in("/a.pdf")}}});
  auto answers = calls.wait(kOpens + kReveals);
  ::unsetenv("PAVO_OPENER");
  ::unsetenv("PAVO_GDBUS");
  ASSERT_EQ(answers.size(), kOpens + kReveals) << "every command is answered";
  std::size_t done = 0, busy = 0;
  for (const auto& [ok, value] : answers) {
    if (ok) {
      ++done;
    } else {
      // Each refusal must be the busy answer, not some other failure.
      EXPECT_EQ(value, kOpenerBusy);
      ++busy;
    }
  }
  std::printf("%zu commands: %zu run, %zu refused as busy, at most %zu helpers at once\n", answers.size(), done, busy,
              most_at_once(helpers));
  // At least 68 of the 240 commands must actually run.
  EXPECT_GE(done, 4u + 64u);
  EXPECT_GT(busy, 0u);
  // Wait for the last helpers, then look at the most that ran at once.
  for (int i = 0; i < 200 && opener_gate()->running() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(opener_gate()->running(), 0u);
  EXPECT_GE(most_at_once(helpers), 1u);
  // No more than four helpers ran at once, the number of turns the gate gives.
  EXPECT_LE(most_at_once(helpers), 4u);
}

// A file swapped for a link to a file outside the downloads folder while its open_path waits
// for a turn is not opened: the path is checked again when the opener runs.
TEST(OpenerScope, AFileSwappedForALinkWhileWaitingIsNotOpened) {
  ScopeFixture f;
  fs::path helpers = f.dir.path() / "helpers";
  fs::create_directories(helpers);
  fs::path log = helpers / "opened";
  fs::path helper = helpers / "opener.sh";
  // The helper logs the path it was given and then holds its turn for 1 s.
  std::ofstream(helper) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\nsleep 1\n";
  fs::permissions(helper, fs::perms::owner_all);
  ::setenv("PAVO_OPENER", helper.c_str(), 1);
  std::ofstream(f.downloads / "report.pdf") << "report";
  Calls calls(f.scope);
  // Four helpers take every turn; the fifth and sixth requests wait.
  for (int i = 0; i < 4; ++i) calls.call("open_path", {{"path", f.in("/a.pdf")}});
  calls.call("open_path", {{"path", f.in("/report.pdf")}});
  calls.call("reveal_item_in_dir", {{"paths", {f.in("/report.pdf")}}});
  // The swap happens while the four a.pdf helpers still hold every turn, so the two waiting
  // requests see the link when they run.
  fs::remove(f.downloads / "report.pdf");
  fs::create_symlink(f.secret, f.downloads / "report.pdf");
  auto answers = calls.wait(6);
  ::unsetenv("PAVO_OPENER");
  ASSERT_EQ(answers.size(), 6u);
  // Both refusals share this text and differ only in the verb.
  const std::string refusal = "path " + f.in("/report.pdf") + ": it is outside the allowed folders";
  std::size_t refused = 0;
  for (const auto& [ok, value] : answers) {
    if (ok) continue;
    ++refused;
    EXPECT_TRUE(value == "Not allowed to open " + refusal || value == "Not allowed to show " + refusal) << value;
  }
  // Only the two requests that waited are refused; the four a.pdf opens succeed.
  EXPECT_EQ(refused, 2u);
  for (int i = 0; i < 100 && opener_gate()->running() > 0; ++i) std::this_thread::sleep_for(50ms);
  std::ifstream opened(log);
  // Every logged path is a.pdf, so neither the link nor the secret file behind it ever reached the
  // opener.
  for (std::string line; std::getline(opened, line);) {
    EXPECT_EQ(line, (f.downloads / "a.pdf").string());
  }
}

}  // namespace
}  // namespace window_shell

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <thread>
#include <variant>

#include "lib.hpp"
#include "session_test_support.hpp"
#include "result_matchers.hpp"

using pavo::testing::FailsWith;

namespace pavo_local_session {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::read_file;
using testing::TempHome;
using testing::temporary_files;
using testing::write_file;

PavoSession sample(std::int64_t expires_at, std::string token = "token") {
  PavoSession s;
  s.v = 1;
  s.iss = "https://id.example.test";
  s.sub = "user-1";
  s.access_token = std::move(token);
  s.expires_at = expires_at;
  return s;
}

SessionLock must_acquire(const std::filesystem::path& session_file, LockTiming timing = {}) {
  auto lock = SessionLock::acquire_at(session_file, timing);
  if (!lock) {
    ADD_FAILURE() << lock.error();
    std::abort();
  }
  return std::move(*lock);
}

// Mode bits survive any umask the test runner has.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(SessionLock, CreatesPrivateFoldersAndFilesAndLeavesAnExistingFolderAlone) {
  TempHome home;
  UmaskGuard umask(0);
  {
    auto lock = SessionLock::acquire();  // default path in the home folder
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_EQ(lock->path(), home.path() / ".pavo" / "session");
    EXPECT_EQ(mode_of(home.path() / ".pavo"), 0700u);
    EXPECT_EQ(mode_of(home.path() / ".pavo" / "session.lock"), 0600u);
    ASSERT_TRUE(lock->save(sample(1)));
    EXPECT_EQ(mode_of(home.path() / ".pavo" / "session"), 0600u);
  }
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".pavo" / "session.lock"));  // never removed

  const auto nested = home.path() / "a" / "b" / "session";
  ASSERT_TRUE(SessionLock::acquire_at(nested));
  EXPECT_EQ(mode_of(home.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(home.path() / "a" / "b"), 0700u);

  const auto shared = home.path() / "shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  write_file(shared / "session", "old");
  ::chmod((shared / "session").c_str(), 0644);
  auto lock = must_acquire(shared / "session");
  ASSERT_TRUE(lock.save_refreshed(sample(2)));
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "session"), 0600u);
}

TEST(SessionLock, FolderOrLockFileThatCannotBeMade) {
  TempHome home;
  const auto& h = home.path();
  write_file(h / "plain", "");
  std::filesystem::create_directories(h / "dir-lock" / "session.lock");  // a folder in its place
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {h / "plain" / "sub" / "session", "mkdir " + (h / "plain" / "sub").string() + ": Not a directory"},
      {h / "plain" / "session", "mkdir " + (h / "plain").string() + ": File exists"},
      {h / "dir-lock" / "session", "open PAVO session lock: Is a directory"},
  };
  for (const auto& [session, message] : cases) {
    SCOPED_TRACE(session.string());
    auto lock = SessionLock::acquire_at(session);
    ASSERT_FALSE(lock.has_value());
    EXPECT_THAT(lock, FailsWith(message));
  }
}

TEST(SessionLock, DescriptorsAreCloseOnExec) {
  TempHome home;
  auto lock = must_acquire(home.path() / "session");
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != home.path() / "session.lock") continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

TEST(SessionLock, GenerationIsReadFromTheLockFile) {
  struct Case {
    std::string content;
    std::optional<std::uint64_t> value;  // none: "Invalid PAVO session generation"
  };
  const std::vector<Case> cases = {
      {"", 0},          {"  7\n", 7},      {"+7", 7},
      {"007", 7},       {"18446744073709551615", UINT64_MAX},
      {" ", {}},        {"-0", {}},        {"7a", {}},
      {"+", {}},        {"18446744073709551616", {}}, {"1 2", {}},
  };
  TempHome home;
  const auto session = home.path() / "session";
  for (const auto& c : cases) {
    SCOPED_TRACE("content '" + c.content + "'");
    write_file(home.path() / "session.lock", c.content);
    auto lock = must_acquire(session);
    auto g = lock.generation();
    if (c.value) {
      ASSERT_TRUE(g.has_value()) << g.error();
      EXPECT_EQ(*g, *c.value);
    } else {
      ASSERT_FALSE(g.has_value());
      EXPECT_THAT(g, FailsWith("Invalid PAVO session generation"));
    }
  }
  write_file(home.path() / "session.lock", "\xff");
  auto lock = must_acquire(session);
  EXPECT_THAT(lock.generation(), FailsWith("stream did not contain valid UTF-8"));
}

TEST(SessionLock, OnlySaveAndClearAdvanceTheGeneration) {
  TempHome home;
  const auto session = home.path() / "session";
  const auto lock_file = home.path() / "session.lock";
  auto lock = must_acquire(session);
  ASSERT_TRUE(lock.save(sample(5)));
  EXPECT_EQ(read_file(lock_file), "1");
  EXPECT_EQ(read_file(session), session_file_text(sample(5)));

  ASSERT_TRUE(lock.save_refreshed(sample(6)));
  EXPECT_EQ(read_file(lock_file), "1");
  auto loaded = lock.load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->expires_at, 6);

  ASSERT_TRUE(lock.clear());
  EXPECT_EQ(read_file(lock_file), "2");
  EXPECT_FALSE(std::filesystem::exists(session));
  ASSERT_TRUE(lock.clear());  // nothing to remove is fine, the generation still moves
  EXPECT_EQ(read_file(lock_file), "3");

  write_file(lock_file, "  41\n");
  ASSERT_TRUE(lock.advance_generation());
  EXPECT_EQ(read_file(lock_file), "42");  // rewritten as bare digits
}

TEST(SessionLock, ExhaustedGenerationChangesNothing) {
  TempHome home;
  const auto session = home.path() / "session";
  const auto lock_file = home.path() / "session.lock";
  write_file(session, session_file_text(sample(1)));
  write_file(lock_file, "18446744073709551615");
  auto lock = must_acquire(session);
  EXPECT_THAT(lock.save(sample(2)), FailsWith("PAVO session generation exhausted"));
  EXPECT_THAT(lock.clear(), FailsWith("PAVO session generation exhausted"));
  EXPECT_EQ(read_file(session), session_file_text(sample(1)));
  EXPECT_EQ(read_file(lock_file), "18446744073709551615");
}

TEST(SessionLock, FailedSaveLeavesNoTemporaryFileAndTheTargetAlone) {
  TempHome home;
  const auto session = home.path() / "session";
  std::filesystem::create_directories(session / "occupied");  // a folder where the file goes
  auto lock = must_acquire(session);
  auto saved = lock.save_refreshed(sample(1));
  ASSERT_FALSE(saved.has_value());
  EXPECT_THAT(saved, FailsWith("Is a directory"));
  EXPECT_TRUE(temporary_files(home.path()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(session / "occupied"));
  // `save` advances first; a write that then fails keeps the new generation.
  EXPECT_THAT(lock.save(sample(2)), FailsWith("Is a directory"));
  EXPECT_EQ(read_file(home.path() / "session.lock"), "1");
  EXPECT_TRUE(temporary_files(home.path()).empty());
  auto cleared = lock.clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_THAT(cleared, FailsWith("remove " + session.string() + ": Is a directory"));
}

TEST(SessionLock, BareFileNameLivesInTheCurrentFolder) {
  TempHome home;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  home.env.set("PAVO_SESSION_PATH", "bare-session");
  {
    auto lock = SessionLock::acquire();
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_EQ(lock->path(), std::filesystem::path("bare-session"));
    ASSERT_TRUE(lock->save(sample(3)));
  }
  std::filesystem::current_path(old_cwd);
  EXPECT_EQ(read_file(home.path() / "bare-session"), session_file_text(sample(3)));
  EXPECT_EQ(read_file(home.path() / "bare-session.lock"), "1");
}

TEST(SessionLock, GivesUpWhenHeldElsewhereAndTakesItOnceReleased) {
  TempHome home;
  const auto session = home.path() / "session";
  std::optional<SessionLock> holder = must_acquire(session);
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = SessionLock::acquire_at(session, {5ms, 200ms});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_THAT(timed_out, FailsWith("Timed out waiting for PAVO session lock"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    holder.reset();
  });
  auto taken = SessionLock::acquire_at(session, {25ms, 60s});
  releaser.join();
  EXPECT_TRUE(taken.has_value());
}

TEST(SessionLock, AsyncAcquisition) {
  TempHome home;
  const auto session = home.path() / "session";
  asio::io_context ctx;
  std::optional<pavo::Result<SessionLock>> got;
  asio::co_spawn(ctx, [&]() -> pavo::runtime::Task<void> {
    auto acquiring = SessionLock::acquire_async_at(session);
    got.emplace(co_await std::move(acquiring));
  }, asio::detached);
  ctx.run();
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->path(), session);
}

TEST(SessionLock, LockThatArrivesAfterTheCallerLeftIsReleased) {
  using namespace asio::experimental::awaitable_operators;
  TempHome home;
  const auto session = home.path() / "session";
  std::optional<SessionLock> holder = must_acquire(session);

  asio::io_context ctx;
  std::optional<std::variant<pavo::Result<SessionLock>, std::monostate>> outcome;
  asio::co_spawn(ctx, [&]() -> pavo::runtime::Task<void> {
    auto acquiring = SessionLock::acquire_async_at(session, LockTiming{1ms, 60s});
    auto timer = pavo::runtime::sleep_for(50ms);
    outcome.emplace(co_await (std::move(acquiring) || std::move(timer)));
  }, asio::detached);
  ctx.run();  // the time-out wins; the waiting acquisition goes on in the blocking pool
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->index(), 1u);

  holder.reset();  // the abandoned acquisition now gets the lock and must drop it again
  // Give it the first go at the free lock (1 ms between its attempts); a lock it kept would make
  // the acquisition below time out whenever it came.
  std::this_thread::sleep_for(200ms);
  auto again = SessionLock::acquire_at(session, {5ms, 20s});
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST(SessionLock, CancelledWaitAnswersTaskFailed) {
  TempHome home;
  const auto session = home.path() / "session";
  auto holder = must_acquire(session);
  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<pavo::Result<SessionLock>> got;
  asio::co_spawn(ctx, [&]() -> pavo::runtime::Task<void> {
    auto acquiring = SessionLock::acquire_async_at(session, LockTiming{5ms, 60s});
    got.emplace(co_await std::move(acquiring));
  }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  ctx.run_for(20ms);
  cancel.emit(asio::cancellation_type::terminal);
  ctx.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), "PAVO session lock task failed");
}

// P processes each run K locked read-modify-write cycles that add 1 to expires_at.
TEST(SessionLock, ProcessesNeverLoseAnUpdate) {
  constexpr int kProcesses = 4;
  constexpr int kCycles = 40;
  TempHome home;
  const auto session = home.path() / "session";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      for (int k = 0; k < kCycles && status == 0; ++k) {
        auto lock = SessionLock::acquire_at(session, {1ms, 60s});
        if (!lock) { status = 2; break; }
        auto current = lock->load();
        if (!current) { status = 3; break; }
        const std::int64_t next = *current ? (**current).expires_at + 1 : 1;
        if (!lock->save(sample(next, "writer-" + std::to_string(p)))) status = 4;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto lock = must_acquire(session);
  EXPECT_EQ(*lock.generation(), std::uint64_t{kProcesses * kCycles});
  auto loaded = lock.load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->expires_at, kProcesses * kCycles);
}

// A writer killed at any moment leaves the old or the new file, and the kernel drops its lock.
TEST(SessionLock, WriterKilledWhileSavingLeavesAWholeFileAndNoLock) {
  TempHome home;
  const auto session = home.path() / "session";
  const auto lock_file = home.path() / "session.lock";
  const PavoSession a = sample(1, std::string(4 << 20, 'a'));
  const PavoSession b = sample(2, std::string(3 << 20, 'b'));
  {
    auto lock = must_acquire(session);
    ASSERT_TRUE(lock.save(a));
  }
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string before = read_file(lock_file);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0;; ++k) {
        auto lock = SessionLock::acquire_at(session, {1ms, 60s});
        if (!lock || !lock->save(k % 2 ? a : b)) ::_exit(2);
      }
    }
    // Let it get into its loop (the generation moves), then kill it wherever it stands.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_file(lock_file) == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto lock = SessionLock::acquire_at(session, {1ms, 0ms});  // one attempt: must be free
    ASSERT_TRUE(lock.has_value()) << lock.error();
    auto loaded = lock->load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_TRUE(**loaded == a || **loaded == b);
    EXPECT_TRUE(lock->generation().has_value());
  }
}

}  // namespace
}  // namespace pavo_local_session

// The shared asynchronous runtime: blocking calls and the asynchronous mutex.
#include "pavo/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace pavo::runtime {
namespace {

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(workers().get_executor(), std::move(task), asio::use_future).get();
}

TEST(RunBlocking, CarriesOwnedStateAndResultsAndExceptions) {
  auto owned = std::make_shared<int>(7);
  auto task = [](std::shared_ptr<int> p) -> Task<std::string> {
    auto job = [p = std::move(p), text = std::string(200, 'x')] { return text + std::to_string(*p); };
    co_return co_await run_blocking(std::move(job));
  };
  EXPECT_EQ(run(task(owned)), std::string(200, 'x') + "7");
  EXPECT_EQ(owned.use_count(), 1);  // the copy inside the job was released exactly once

  auto throwing = []() -> Task<int> {
    auto job = []() -> int { throw std::runtime_error("boom"); };
    co_return co_await run_blocking(std::move(job));
  };
  EXPECT_THROW(run(throwing()), std::runtime_error);
}

constexpr const char* kExitProbe = "PAVO_RUNTIME_EXIT_PROBE";

// Not a test of its own: the body of a child process that the test below starts. It uses
// libcrypto on both pools, then exits; libcrypto's clean-up writes how many threads were left.
TEST(RuntimeExitProbe, UseLibcryptoOnThePoolsAndExit) {
  const char* out = std::getenv(kExitProbe);
  if (!out) GTEST_SKIP() << "runs only as a started child";
  static const std::string report = out;
  auto task = []() -> Task<bool> {
    unsigned char bytes[16];
    const bool on_worker = RAND_bytes(bytes, sizeof bytes) == 1;
    auto job = [] {
      unsigned char more[16];
      return RAND_bytes(more, sizeof more) == 1;
    };
    co_return on_worker && co_await run_blocking(std::move(job));
  };
  ASSERT_TRUE(run(task()));
  ASSERT_EQ(OPENSSL_atexit([] {
              namespace fs = std::filesystem;
              const auto threads = std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
              std::ofstream(report) << threads;
            }),
            1);
}

// A pool thread still running when libcrypto cleans up at exit keeps its libcrypto state for
// good (a leak at every exit) and could be inside libcrypto while it goes away.
TEST(Runtime, PoolThreadsEndBeforeLibcryptoCleansUpAtExit) {
  const auto report = std::filesystem::temp_directory_path() / ("pavo-exit-probe-" + std::to_string(::getpid()));
  std::filesystem::remove(report);
  const std::string filter = "--gtest_filter=RuntimeExitProbe.UseLibcryptoOnThePoolsAndExit";
  const std::string env = std::string(kExitProbe) + "=" + report.string();
  char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(report);
  std::string threads((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(report);
  EXPECT_EQ(threads, "1");  // only the main thread is left
}

// Each task holds the mutex across a suspension; the other never enters meanwhile.
TEST(AsyncMutex, SerialisesTasks) {
  AsyncMutex mutex;
  std::mutex log_mutex;
  std::vector<std::string> log;
  auto note = [&](std::string entry) {
    std::lock_guard guard(log_mutex);
    log.push_back(std::move(entry));
  };
  auto holder = [&](std::string name) -> Task<int> {
    auto guard = co_await mutex.lock();
    note(name + " in");
    co_await sleep_for(std::chrono::milliseconds(30));
    note(name + " out");
    co_return 0;
  };
  auto a = asio::co_spawn(workers().get_executor(), holder("a"), asio::use_future);
  auto b = asio::co_spawn(workers().get_executor(), holder("b"), asio::use_future);
  a.get();
  b.get();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].substr(2), "in");
  EXPECT_EQ(log[1], log[0].substr(0, 1) + " out");
  EXPECT_EQ(log[2].substr(2), "in");
  EXPECT_EQ(log[3], log[2].substr(0, 1) + " out");
  EXPECT_TRUE(mutex.try_lock());  // released after both
  mutex.unlock();
}

}  // namespace
}  // namespace pavo::runtime

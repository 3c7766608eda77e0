// The shared asynchronous runtime: blocking calls and the asynchronous mutex.
#include "pavo/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/use_future.hpp>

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

#pragma once
// The process's asynchronous runtime: worker threads for command tasks, a blocking pool for
// work that waits (file locks, blocking HTTP), timers, and a small asynchronous mutex.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

namespace pavo::runtime {

template <class T>
using Task = asio::awaitable<T>;

namespace detail {
// libcrypto frees the state it keeps per thread (error queue, random generators) when that
// thread ends, but only until its own exit handler has run; a pool thread still alive then
// keeps its state forever and may even be inside libcrypto while it is torn down. Exit
// handlers run in reverse order of registration, so starting libcrypto before the first pool
// makes exit stop and join the pools first.
inline void start_crypto_before_pools() {
  [[maybe_unused]] static const int started = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
}
}  // namespace detail

// Worker threads on which every asynchronous command runs.
inline asio::thread_pool& workers() {
  detail::start_crypto_before_pools();
  static asio::thread_pool pool(4);
  return pool;
}

// Threads for calls that block (flock waits, blocking HTTP requests).
inline asio::thread_pool& blocking() {
  detail::start_crypto_before_pools();
  static asio::thread_pool pool(16);
  return pool;
}

namespace detail {
template <class R, class F>
Task<R> call_blocking(F fn) {
  co_return fn();
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller with its result.
// g++ 12 destroys a capturing lambda twice when it is a temporary inside a co_await
// expression: name the callable first and move it in (`auto f = [..] {..};
// co_await run_blocking(std::move(f));`).
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  return asio::co_spawn(blocking().get_executor(), detail::call_blocking<R>(std::move(fn)), asio::use_awaitable);
}

// Suspends the calling task for `d` without holding a thread.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Starts `task` on the worker pool; nobody waits for it.
template <class Awaitable>
void spawn_detached(Awaitable task) {
  asio::co_spawn(workers().get_executor(), std::move(task), asio::detached);
}

// A mutex for coroutines: waiting for it suspends the task instead of blocking a thread.
class AsyncMutex {
 public:
  AsyncMutex() : slot_(workers().get_executor(), 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  // Waits until the mutex is free and takes it; the returned guard releases it.
  Task<Guard> lock() {
    co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
    co_return Guard(this);
  }

  // Takes the mutex when it is free; false when it is held.
  bool try_lock() { return slot_.try_send(asio::error_code{}, true); }
  void unlock() {
    slot_.try_receive([](asio::error_code, bool) {});
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

}  // namespace pavo::runtime

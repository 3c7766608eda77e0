// Taking the session lock from asynchronous code: the wait runs on the blocking pool, and the
// awaiting task may leave before it ends.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "lib.hpp"

namespace pavo_local_session {

namespace {

using Outcome = std::optional<pavo::Result<SessionLock>>;  // empty: the task did not complete

// Hands the outcome to whichever comes first: the blocking acquisition or the caller's
// cancellation. The loser's outcome is dropped, which releases a lock it holds.
template <class Handler>
struct Waiter {
  using Executor = asio::associated_executor_t<Handler, asio::any_io_executor>;

  explicit Waiter(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(*handler, asio::any_io_executor{}),
                          asio::execution::outstanding_work.tracked)) {}

  std::mutex mutex;
  std::optional<Handler> handler;
  std::optional<asio::any_io_executor> work;  // keeps the caller's executor alive meanwhile

  static void deliver(const std::shared_ptr<Waiter>& self, Outcome outcome) {
    std::optional<Handler> h;
    std::optional<asio::any_io_executor> work;
    {
      std::lock_guard guard(self->mutex);
      if (self->handler) {
        h.emplace(std::move(*self->handler));
        self->handler.reset();
      }
      work = std::move(self->work);
      self->work.reset();
    }
    if (!h) return;  // already answered; `outcome` is dropped here
    auto executor = asio::get_associated_executor(*h, *work);
    asio::post(executor, [h = std::move(*h), outcome = std::move(outcome)]() mutable {
      std::move(h)(std::move(outcome));
    });
  }
};

pavo::runtime::Task<pavo::Result<SessionLock>> acquire_on_blocking_pool(
    std::function<pavo::Result<SessionLock>()> acquire) {
  // Named, not a temporary inside the co_await expression: g++ 12 destroys such temporaries
  // twice.
  auto initiation = [acquire = std::move(acquire)](auto handler) mutable {
        using W = Waiter<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<W>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([waiter](asio::cancellation_type) { W::deliver(waiter, std::nullopt); });
        }
        // A job that the pool drops unrun (it is shutting down) still answers its caller.
        struct AnswerOnDrop {
          std::shared_ptr<W> waiter;
          AnswerOnDrop(std::shared_ptr<W> w) : waiter(std::move(w)) {}
          AnswerOnDrop(AnswerOnDrop&&) noexcept = default;
          ~AnswerOnDrop() {
            if (waiter) W::deliver(waiter, std::nullopt);
          }
        };
        asio::post(pavo::runtime::blocking(),
                   [answer = AnswerOnDrop(waiter), acquire = std::move(acquire)]() mutable {
                     Outcome result;
                     try {
                       result.emplace(acquire());
                     } catch (...) {
                       result.reset();
                     }
                     W::deliver(std::exchange(answer.waiter, nullptr), std::move(result));
                   });
      };
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      std::move(initiation), asio::use_awaitable);
  if (!outcome) co_return pavo::fail("PAVO session lock task failed");
  co_return std::move(*outcome);
}

}  // namespace

pavo::runtime::Task<pavo::Result<SessionLock>> SessionLock::acquire_async() {
  return acquire_on_blocking_pool([] { return SessionLock::acquire(); });
}

pavo::runtime::Task<pavo::Result<SessionLock>> SessionLock::acquire_async_at(
    std::filesystem::path session_file, LockTiming timing) {
  return acquire_on_blocking_pool(
      [session_file = std::move(session_file), timing] { return acquire_at(session_file, timing); });
}

}  // namespace pavo_local_session

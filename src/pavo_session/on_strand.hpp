#pragma once
// Running a task on a strand of its own, with the caller's cancellation handed to it on that
// strand.
//
// A cancellation is an ordinary call into the cancelled task's state, made on the thread of
// whoever cancels. When that thread is not the task's, the call can land while the task runs:
// between the moment the task looked at its state and the moment its next wait was ready to be
// told. The task then waits on, never cancelled. Here the caller's cancellation is only queued
// on the task's strand, so it reaches the task between two of its steps: an operation the task
// has started is told, and one it starts later sees the task as cancelled when it begins.
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "pavo/runtime.hpp"

namespace pavo_session {

using Strand = asio::strand<asio::any_io_executor>;

namespace detail {

// The task's end of the cancellation: emitted on the strand only, and not once the task ended.
struct StrandCancellation {
  explicit StrandCancellation(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal signal;
  bool ended = false;  // read and written on the strand only
};

template <class T>
pavo::runtime::Task<T> until_ended(std::shared_ptr<StrandCancellation> cancellation, pavo::runtime::Task<T> task) {
  struct Ended {
    StrandCancellation& c;
    ~Ended() { c.ended = true; }
  } ended{*cancellation};
  co_return co_await std::move(task);
}

template <class T>
struct StrandSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct StrandSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `task` on `strand` and answers with its result (its exception, if it throws). The
// caller's cancellation is posted to the strand and delivered there while the task runs.
template <class T>
pavo::runtime::Task<T> on_strand(Strand strand, pavo::runtime::Task<T> task) {
  auto cancellation = std::make_shared<detail::StrandCancellation>(std::move(strand));
  // Named, not a temporary inside the co_await expression: g++ 12 destroys such temporaries twice.
  auto initiation = [cancellation, task = std::move(task)](auto handler) mutable {
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
      slot.assign([cancellation](asio::cancellation_type type) {
        asio::post(cancellation->strand, [cancellation, type] {
          if (!cancellation->ended) cancellation->signal.emit(type);
        });
      });
    }
    asio::co_spawn(cancellation->strand, detail::until_ended(cancellation, std::move(task)),
                   asio::bind_cancellation_slot(cancellation->signal.slot(), std::move(handler)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, typename detail::StrandSignature<T>::type>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace pavo_session

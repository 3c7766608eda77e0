#pragma once
// Messages read and handed on in the order they came within their lane (one lane per caller):
// a small one is read at once on the event loop, a large one on a reader thread of its own so
// that the loop and the other lanes go on meanwhile; what comes after it in its lane waits.
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ordered_lanes.hpp"

namespace window_shell {

// Messages from the browser at least this large are read on a thread of their own.
inline constexpr std::size_t kLargeBrowserMessage = 512 * 1024;

template <class Key, class Value>
class LaneReader {
 public:
  // `loop` is the event loop that `deliver` runs on.
  LaneReader(asio::any_io_executor loop, std::function<void(Value&)> deliver)
      : loop_(std::move(loop)), lanes_(std::move(deliver)) {}

  // Reads `text` into a value with `parse` (called once, with the text) and hands it on in the
  // order of its lane. `owner` owns this reader: a value read after it is gone is dropped.
  template <class Parse>
  void read(std::weak_ptr<const void> owner, const Key& key, std::string_view text, Parse parse) {
    if (text.size() < kLargeBrowserMessage) {
      Value value = parse(text);
      if (lanes_.idle(key))
        lanes_.hand_out(value);
      else
        lanes_.fill(lanes_.take(key), std::move(value));
      return;
    }
    if (!reader_) reader_ = std::make_unique<asio::thread_pool>(1);
    auto ticket = lanes_.take(key);
    asio::post(*reader_, [this, owner, loop = loop_, ticket, parse = std::move(parse),
                          text = std::string(text)]() mutable {
      auto value = std::make_shared<Value>(parse(text));
      std::string().swap(text);
      asio::post(loop, [this, owner = std::move(owner), ticket = std::move(ticket), value] {
        if (auto alive = owner.lock()) lanes_.fill(ticket, std::move(*value));
      });
    });
  }

  // Drops everything pending: nothing read later is handed on.
  void clear() { lanes_.clear(); }

 private:
  asio::any_io_executor loop_;
  OrderedLanes<Key, Value> lanes_;
  // Made when the first large message comes; joined when this goes (what it reads is posted
  // back to the event loop, which outlives this).
  std::unique_ptr<asio::thread_pool> reader_;
};

}  // namespace window_shell

#pragma once
// Items handed out in the order they arrived within their lane (one lane per caller), while
// some of them are still being prepared elsewhere: a lane with nothing pending hands an item
// out at once; other lanes never wait for it.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace window_shell {

template <class Key, class Value>
class OrderedLanes {
 public:
  // The place of one item in its lane, filled in later.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class OrderedLanes;
    Key key_{};
    std::shared_ptr<std::optional<Value>> slot_;
  };

  explicit OrderedLanes(std::function<void(Value&)> deliver) : deliver_(std::move(deliver)) {}

  // True when the lane has nothing pending: an item of it may be handed out at once.
  bool idle(const Key& key) const { return !lanes_.contains(key); }

  // Hands an item of an idle lane out at once, without taking a place.
  void hand_out(Value& value) { deliver_(value); }

  // Takes the next place in the lane.
  Ticket take(const Key& key) {
    Ticket ticket;
    ticket.key_ = key;
    ticket.slot_ = std::make_shared<std::optional<Value>>();
    lanes_[key].push_back(ticket.slot_);
    return ticket;
  }

  // Fills a place in; hands out every item at the front of its lane that is ready.
  void fill(const Ticket& ticket, Value value) {
    if (!ticket.slot_) return;
    *ticket.slot_ = std::move(value);
    auto lane = lanes_.find(ticket.key_);
    while (lane != lanes_.end() && !lane->second.empty() && lane->second.front()->has_value()) {
      auto ready = std::move(lane->second.front());
      lane->second.pop_front();
      if (lane->second.empty()) lanes_.erase(lane);
      deliver_(**ready);
      // Delivering may have taken or filled places of the same lane.
      lane = lanes_.find(ticket.key_);
    }
  }

  // Drops everything pending.
  void clear() { lanes_.clear(); }

 private:
  std::function<void(Value&)> deliver_;
  std::map<Key, std::deque<std::shared_ptr<std::optional<Value>>>> lanes_;
};

}  // namespace window_shell

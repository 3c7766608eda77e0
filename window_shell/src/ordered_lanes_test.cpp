// Messages kept in order per lane while some of them are read elsewhere.
#include "ordered_lanes.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "devtools.hpp"
#include "lane_reader.hpp"

namespace window_shell {
namespace {

TEST(OrderedLanes, ALaneWaitsForItsOwnPendingItemOnlyAndKeepsItsOrder) {
  std::vector<std::string> out;
  OrderedLanes<std::string, std::string> lanes([&](std::string& item) { out.push_back(item); });
  EXPECT_TRUE(lanes.idle("page"));
  auto large = lanes.take("page");  // being read elsewhere
  auto small = lanes.take("page");
  lanes.fill(small, "page small");
  EXPECT_FALSE(lanes.idle("page"));
  EXPECT_TRUE(lanes.idle("frame"));
  auto frame = lanes.take("frame");
  lanes.fill(frame, "frame small");  // another lane goes on at once
  EXPECT_EQ(out, std::vector<std::string>{"frame small"});
  lanes.fill(large, "page large");
  EXPECT_EQ(out, (std::vector<std::string>{"frame small", "page large", "page small"}));
  EXPECT_TRUE(lanes.idle("page"));
  EXPECT_TRUE(lanes.idle("frame"));
}

TEST(OrderedLanes, ItemsTakenWhileOneIsHandedOutComeAfterIt) {
  std::vector<int> out;
  OrderedLanes<int, int>* self = nullptr;
  OrderedLanes<int, int> lanes([&](int& item) {
    out.push_back(item);
    if (item == 1) self->fill(self->take(7), 3);  // handed out behind the one still queued
  });
  self = &lanes;
  auto first = lanes.take(7);
  auto second = lanes.take(7);
  lanes.fill(second, 2);
  lanes.fill(first, 1);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(lanes.idle(7));
}

TEST(OrderedLanes, ClearedLanesHandOutNothingLater) {
  std::vector<int> out;
  OrderedLanes<int, int> lanes([&](int& item) { out.push_back(item); });
  auto pending = lanes.take(1);
  lanes.clear();
  lanes.fill(pending, 5);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(lanes.idle(1));
}

// A reader whose large message waits, on its reader thread, until the test lets it go.
struct HeldReader {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::string> out;
  LaneReader<int, std::string> reader{io.get_executor(), [this](std::string& item) { out.push_back(item); }};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> read_on;
  const std::string large = std::string(kLargeBrowserMessage, 'x');

  void read_large(const std::shared_ptr<int>& owner, int lane) {
    reader.read(owner, lane, large, [this](std::string_view text) {
      read_on.set_value(std::this_thread::get_id());
      released.wait();
      return "large " + std::to_string(text.size());
    });
  }
  void read_small(const std::shared_ptr<int>& owner, int lane, std::string_view text) {
    reader.read(owner, lane, text, [](std::string_view t) { return std::string(t); });
  }
};

TEST(LaneReader, ALargeMessageIsReadOffTheLoopAndOnlyItsOwnLaneWaitsForIt) {
  HeldReader held;
  auto owner = std::make_shared<int>();
  held.read_small(owner, 1, "first");
  held.read_large(owner, 1);
  held.read_small(owner, 1, "after large");
  held.read_small(owner, 2, "other lane");
  EXPECT_EQ(held.out, (std::vector<std::string>{"first", "other lane"}));
  EXPECT_NE(held.read_on.get_future().get(), std::this_thread::get_id());
  held.release.set_value();
  for (int i = 0; i < 600 && held.out.size() < 4; ++i) held.io.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(held.out, (std::vector<std::string>{"first", "other lane", "large 524288", "after large"}));
}

TEST(LaneReader, WhatIsReadAfterItsOwnerWentIsDropped) {
  HeldReader held;
  auto owner = std::make_shared<int>();
  held.read_large(owner, 1);
  held.read_small(owner, 1, "after large");
  owner.reset();
  held.release.set_value();
  // The one thing posted to the loop is the large message, read.
  EXPECT_EQ(held.io.run_one_for(std::chrono::seconds(60)), 1u);
  EXPECT_TRUE(held.out.empty());
}

TEST(MessageLane, SessionAndThePagesExecutionContextAreReadFromTheEnds) {
  struct Case {
    std::string text;
    std::string lane;
  };
  const std::string payload = R"(\"sessionId\":\"X\"},\"executionContextId\":9})";
  const Case cases[] = {
      {R"({"method":"Runtime.bindingCalled","params":{"name":"p","payload":"x","executionContextId":3},"sessionId":"AB12"})",
       "AB12#3"},
      {R"({"method":"Runtime.bindingCalled","params":{"name":"p","payload":")" + payload +
           R"(","executionContextId":12},"sessionId":"AB12"})",
       "AB12#12"},
      {R"({"method":"Runtime.bindingCalled","params":{"name":"p","payload":"x","executionContextId":3}})", "#3"},
      {R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F"}},"sessionId":"AB12"})", "AB12"},
      {R"({"id":5,"result":{"data":"...."},"sessionId":"C3"})", "C3"},
      {R"({"id":5,"result":{}})", ""},
      // A session inside the params is not the message's.
      {R"({"method":"Target.attachedToTarget","params":{"sessionId":"S9"}})", ""},
      {R"({"method":"X","params":{"a":"\"sessionId\":\"S9\"}"}})", ""},
      // A binding call whose context cannot be read keeps the session's order.
      {R"({"method":"Runtime.bindingCalled","params":{"name":"p","payload":"x","executionContextId":"3"},"sessionId":"AB"})",
       "AB"},
      {R"({"method":"Runtime.bindingCalled","params":{"executionContextId":},"sessionId":"AB"})", "AB"},
      {"", ""},
      {"}", ""},
      {R"("sessionId":"x"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_lane(c.text), c.lane) << c.text;
}

}  // namespace
}  // namespace window_shell

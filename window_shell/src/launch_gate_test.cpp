// The gate in front of the opener's helper programs: how many run and how many may wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "launch_gate.hpp"

namespace window_shell {
namespace {

TEST(LaunchGate, TheOpenerRunsFourHelpersAndLetsExactlySixtyFourWait) {
  auto gate = opener_gate();
  ASSERT_EQ(gate->running(), 0u);
  std::promise<void> go;
  std::shared_future<void> release = go.get_future().share();
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto job = [release, ran](LaunchGate::Slot) {
    release.wait();
    ++*ran;
  };
  for (int i = 0; i < 4 + 64; ++i) EXPECT_TRUE(gate->submit(job)) << "request " << i + 1;
  EXPECT_EQ(gate->running(), 4u);
  bool refused_ran = false;
  EXPECT_FALSE(gate->submit([&](LaunchGate::Slot) { refused_ran = true; })) << "a 65th request was let wait";
  go.set_value();
  for (int i = 0; i < 1200 && (gate->running() > 0 || *ran < 68); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(*ran, 68);
  EXPECT_EQ(gate->running(), 0u);
  EXPECT_FALSE(refused_ran);
  // Once the turns are back, a request runs again.
  std::promise<void> again;
  EXPECT_TRUE(gate->submit([&](LaunchGate::Slot) { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace window_shell

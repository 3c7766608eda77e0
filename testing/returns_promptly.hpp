#pragma once
// Tests of readers and writers that must not wait on a FIFO someone put in a file's place.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace pavo::testing {

// Runs `call` on a thread of its own; when it has not returned within 5 s (a FIFO holds it),
// each FIFO is opened at both ends for a moment so that the thread can go on, and the call
// counts as stalled.
template <class Call>
bool returns_promptly(Call call, const std::vector<std::filesystem::path>& fifos) {
  using namespace std::chrono_literals;
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(5s) == std::future_status::ready) return true;
  for (const auto& fifo : fifos) {
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
      std::this_thread::sleep_for(100ms);
      ::close(fd);
    }
  }
  done.wait();
  return false;
}

}  // namespace pavo::testing

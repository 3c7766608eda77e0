#include "launch_gate.hpp"

#include <asio/post.hpp>

#include "pavo/runtime.hpp"

namespace window_shell {

std::shared_ptr<LaunchGate> LaunchGate::make(std::size_t running, std::size_t waiting) {
  return std::shared_ptr<LaunchGate>(new LaunchGate(running, waiting));
}

bool LaunchGate::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= max_running_) {
      if (waiting_.size() >= max_waiting_) return false;
      waiting_.push_back(std::move(job));
      return true;
    }
    ++running_;
  }
  start(std::move(job));
  return true;
}

std::size_t LaunchGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void LaunchGate::start(Job job) {
  asio::post(pavo::runtime::blocking(), [job = std::move(job), slot = Slot(shared_from_this())]() mutable {
    job(std::move(slot));
  });
}

void LaunchGate::release() {
  Job next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());  // the turn passes on: running_ stays
    waiting_.pop_front();
  }
  start(std::move(next));
}

std::shared_ptr<LaunchGate> opener_gate() {
  static const std::shared_ptr<LaunchGate> gate = LaunchGate::make(4, 64);
  return gate;
}

}  // namespace window_shell

#pragma once
// A bound on the helper programs that page commands start (the desktop's opener, the file
// manager call): at most a few run at once, a limited number of requests wait for a turn, and
// any beyond that are refused.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace window_shell {

class LaunchGate : public std::enable_shared_from_this<LaunchGate> {
 public:
  // A turn to run one helper; given back when dropped (or by reset).
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<LaunchGate> gate) : gate_(std::move(gate)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    ~Slot() { reset(); }
    void reset() {
      if (auto gate = std::move(gate_)) gate->release();
    }

   private:
    std::shared_ptr<LaunchGate> gate_;
  };
  using Job = std::function<void(Slot)>;

  static std::shared_ptr<LaunchGate> make(std::size_t running, std::size_t waiting);

  // Runs `job` on the blocking pool once a turn is free; false (and `job` never runs) when
  // `waiting` requests already wait.
  bool submit(Job job);

  std::size_t running() const;

 private:
  LaunchGate(std::size_t running, std::size_t waiting) : max_running_(running), max_waiting_(waiting) {}
  void release();
  void start(Job job);

  const std::size_t max_running_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Job> waiting_;
};

// The gate shared by every opener command of the process: 4 helpers at once, 64 waiting.
std::shared_ptr<LaunchGate> opener_gate();

// Said to the page when the opener's wait list is full.
inline constexpr const char* kOpenerBusy = "Too many files are being opened at once; try again in a moment";

}  // namespace window_shell

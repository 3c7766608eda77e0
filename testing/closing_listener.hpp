#pragma once
// A server of ours that ends while a client's connection waits in its queue: a listener of this
// process on 127.0.0.1 that never accepts and closes a while after the first connection came
// (the kernel then resets what waits there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pavo::testing {

class ListenerClosedWhileQueued {
 public:
  // On `port` (0: one the system picks), closing `after` once a connection is in its queue.
  explicit ListenerClosedWhileQueued(std::chrono::milliseconds after, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
    closing_ = std::thread([this, after] {
      pollfd queued{fd_, POLLIN, 0};
      for (int waited = 0; waited < 300 && !stop_ && ::poll(&queued, 1, 100) == 0; ++waited) {
      }
      if (stop_) return;
      came_ = true;
      std::this_thread::sleep_for(after);
      ::close(fd_);
      fd_ = -1;
    });
  }
  ~ListenerClosedWhileQueued() {
    stop_ = true;
    if (closing_.joinable()) closing_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  ListenerClosedWhileQueued(const ListenerClosedWhileQueued&) = delete;
  ListenerClosedWhileQueued& operator=(const ListenerClosedWhileQueued&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits until the listener has closed; true when a connection had come to its queue first.
  bool closed_with_a_connection_queued() {
    if (closing_.joinable()) closing_.join();
    return came_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> came_ = false;
  std::thread closing_;
};

}  // namespace pavo::testing

#include "end_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace window_shell::end_signals {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written only before the handlers are installed; read in the handler.
int g_write_fd = -1;
int g_read_fd = -1;
pid_t g_owner = 0;
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_end_signal(int signo) {
  const int saved = errno;
  // A child between its fork and its exec still runs this handler: it is not us.
  if (::getpid() == g_owner) {
    g_caught.fetch_add(1, std::memory_order_relaxed);
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(g_write_fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

pavo::Result<pavo::UniqueFd> catch_end_signals() {
  static std::mutex once;
  std::lock_guard lock(once);
  if (g_read_fd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return pavo::fail(std::string("Cannot watch for end signals: ") + std::strerror(errno));
    g_read_fd = fds[0];
    g_write_fd = fds[1];
    g_owner = ::getpid();
    struct sigaction action {};
    action.sa_handler = &on_end_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) sigaddset(&action.sa_mask, signo);
    for (int signo : kSignals) ::sigaction(signo, &action, nullptr);
  }
  pavo::UniqueFd copy(::fcntl(g_read_fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return pavo::fail(std::string("Cannot watch for end signals: ") + std::strerror(errno));
  return copy;
}

int caught() { return g_caught.load(std::memory_order_relaxed); }

int drain(int fd) {
  int count = 0;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n > 0) {
      count += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return count;
  }
}

}  // namespace window_shell::end_signals

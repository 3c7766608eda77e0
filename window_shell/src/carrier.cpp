#include "carrier.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "watched_connect.hpp"

namespace window_shell {
namespace {

using Kind = CarryFailure::Kind;

// How often the pages of requests whose connections wait to be admitted are looked at.
constexpr std::chrono::milliseconds kPageCheck{20};

// A blocking socket connected to `ip`:`port`, waiting at most `limit`; errno tells a failure. A
// connection not made within kSlowConnect is shown to `attempt` once, still connecting: when that
// refuses it, the attempt ends (ECONNABORTED) with the verdict in `refusal`.
pavo::UniqueFd connect_to(const std::string& ip, std::uint16_t port, std::chrono::milliseconds limit,
                          const std::function<GuardVerdict(int)>& attempt, GuardVerdict& refusal) {
  sockaddr_storage address{};
  socklen_t size = 0;
  if (auto& in = reinterpret_cast<sockaddr_in&>(address); ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    size = sizeof in;
  } else if (auto& in6 = reinterpret_cast<sockaddr_in6&>(address); ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    size = sizeof in6;
  } else {
    errno = EINVAL;
    return {};
  }
  std::function<bool(int)> still_connecting;
  if (attempt) {
    still_connecting = [&attempt, &refusal](int fd) {
      GuardVerdict verdict = attempt(fd);
      if (verdict.kind != GuardVerdict::Kind::refused) return true;
      refusal = std::move(verdict);
      return false;
    };
  }
  pavo::UniqueFd fd = connect_watched(reinterpret_cast<sockaddr*>(&address), size, limit, still_connecting);
  if (!fd) return {};
  const int blocking = ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK;
  ::fcntl(fd.get(), F_SETFL, blocking);
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// True when a kept connection can carry another request: the server has not closed it, nor
// sent anything unasked.
bool quiet_and_open(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

Carrier::Carrier(RequestGuard guard, CarrierLimits limits) : guard_(std::move(guard)), limits_(limits) {
  const std::size_t scheme = guard_.origin.find("://");
  host_ = scheme == std::string::npos ? guard_.origin : guard_.origin.substr(scheme + 3);
  for (std::size_t i = 0; i < std::max<std::size_t>(limits_.workers, 1); ++i) workers_.emplace_back([this] { work(); });
  page_watch_ = std::jthread([this] { watch_pages(); });
}

Carrier::~Carrier() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  }
  wake_.notify_all();
  pages_.notify_all();
  workers_.clear();  // joins
  page_watch_ = {};
}

void Carrier::watch_pages() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (admitting_.empty()) {
      pages_.wait(lock);
      continue;
    }
    pages_.wait_for(lock, kPageCheck);
    for (auto it = admitting_.begin(); it != admitting_.end();) {
      if ((*it->second)()) {
        ++it;
        continue;
      }
      // Its page went away: shutting the reading side ends the guard's wait on the socket
      // without a byte or an end going to the far side.
      ::shutdown(it->first, SHUT_RD);
      it = admitting_.erase(it);
    }
  }
}

void Carrier::carry(CarriedRequest request, std::function<void(CarryResult)> done, std::function<bool()> wanted) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(request), std::move(done), std::move(wanted)});
  }
  wake_.notify_one();
}

void Carrier::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) {
        // Requests still waiting fail as the ones in flight do.
        while (!jobs_.empty()) {
          Job left = std::move(jobs_.front());
          jobs_.pop_front();
          lock.unlock();
          left.done(std::unexpected(CarryFailure{Kind::broken, "the window is closing"}));
          lock.lock();
        }
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job.done(exchange(job));
  }
}

CarryResult Carrier::exchange(const Job& job) {
  auto gone = [&job] { return job.wanted && !job.wanted(); };
  const CarryFailure dropped{Kind::dropped, "the page that made the request is gone"};
  if (gone()) return std::unexpected(dropped);
  const std::string bytes = request_bytes(job.request, host_);
  bool fresh = false;  // the request was reset unread once: it goes again on a new connection only
  for (;;) {
    auto connection = take_connection(fresh, job);
    if (!connection) return std::unexpected(connection.error());
    const int fd = connection->fd.get();
    // Admitting a new connection may have taken a while: the page may be gone by now.
    if (gone()) return std::unexpected(dropped);
    track(fd, true);
    const WriteOutcome written = write_all(fd, bytes, limits_.quiet_limit);
    if (written == WriteOutcome::closed_before_any_byte && connection->reused) {
      // The server had closed this kept connection before the request: none of it went out,
      // so it goes again on another connection.
      track(fd, false);
      continue;
    }
    if (written != WriteOutcome::written) {
      track(fd, false);
      return std::unexpected(CarryFailure{Kind::broken, "the connection to " + host_ + " broke while the request was sent"});
    }
    auto answer = read_answer(fd, job.request.method, limits_.quiet_limit);
    track(fd, false);
    if (!answer && answer.error().reset_unanswered && connection->reused && !fresh) {
      // The server closed this kept connection with the request unread (its idle limit ran out
      // as the request arrived, after a pause, say): it never took the request, which goes
      // again, once, on a connection opened and admitted anew.
      fresh = true;
      continue;
    }
    if (!answer) return std::unexpected(CarryFailure{Kind::broken, std::move(answer.error().words)});
    if (answer->keep_alive) keep(std::move(connection->fd));
    return std::move(*answer);
  }
}

std::expected<Carrier::Connection, CarryFailure> Carrier::take_connection(bool fresh, const Job& job) {
  if (!fresh) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      Idle idle = std::move(idle_.back());  // the most recently used first
      idle_.pop_back();
      if (now - idle.since < limits_.idle_life && quiet_and_open(idle.fd.get())) return Connection{std::move(idle.fd), true};
    }
  }
  auto fd = open_connection(job);
  if (!fd) return std::unexpected(fd.error());
  return Connection{std::move(*fd), false};
}

std::expected<pavo::UniqueFd, CarryFailure> Carrier::open_connection(const Job& job) {
  GuardVerdict verdict;
  pavo::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::unexpected(CarryFailure{Kind::broken, "the window is closing"});
    }
    GuardVerdict refusal;
    fd = connect_to(guard_.ip, guard_.port, limits_.connect_limit, guard_.admit_attempt, refusal);
    if (!fd) {
      if (refusal.kind == GuardVerdict::Kind::refused) return std::unexpected(CarryFailure{Kind::refused, std::move(refusal.words)});
      if (errno == ECONNREFUSED) return std::unexpected(CarryFailure{Kind::unreachable, {}});
      // Reset as it was made: the listener went away under it (nothing was sent), as below.
      if (errno != ECONNRESET)
        return std::unexpected(CarryFailure{Kind::broken, "cannot connect to " + host_ + ": " + std::strerror(errno)});
      verdict = {GuardVerdict::Kind::unreachable, {}};
    } else {
      // Closing the carrier, or the page going away, ends a wait for the far end to accept the
      // connection.
      track(fd.get(), true, job.wanted ? &job.wanted : nullptr);
      verdict = guard_.admit ? guard_.admit(fd.get()) : GuardVerdict{};
      track(fd.get(), false);
      if (job.wanted && !job.wanted()) {
        verdict = {GuardVerdict::Kind::refused, {}};
        break;
      }
    }
    if (verdict.kind == GuardVerdict::Kind::go_on) return fd;
    if (verdict.kind == GuardVerdict::Kind::refused) break;
    if (attempt > 0) return std::unexpected(CarryFailure{Kind::unreachable, {}});
  }
  // Closed with a reset: the far end gets no byte and no orderly end either.
  const linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (job.wanted && !job.wanted()) return std::unexpected(CarryFailure{Kind::dropped, "the page that made the request is gone"});
  return std::unexpected(CarryFailure{Kind::refused, std::move(verdict.words)});
}

void Carrier::keep(pavo::UniqueFd fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  idle_.push_back({std::move(fd), std::chrono::steady_clock::now()});
  while (idle_.size() > limits_.idle_kept) idle_.pop_front();
}

void Carrier::track(int fd, bool active, const std::function<bool()>* wanted) {
  std::lock_guard lock(mutex_);
  if (!active) {
    active_.erase(fd);
    admitting_.erase(fd);
  } else if (stopping_) {
    ::shutdown(fd, SHUT_RDWR);
  } else {
    active_.insert(fd);
    if (wanted) {
      admitting_[fd] = wanted;
      pages_.notify_all();
    }
  }
}

}  // namespace window_shell

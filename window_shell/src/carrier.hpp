#pragma once
// Carries the page's requests to a guarded origin itself: each goes out over a connection that
// the shell opened and whose far end the guard admitted, once, after connecting and before the
// first byte; kept-alive connections carry later requests. A request is never sent a second
// time once the server may have taken it: only one that provably never reached the server (its
// kept connection was closed or reset by the server with the request unread) goes again, once,
// on a newly opened and newly admitted connection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "carried_http.hpp"
#include "pavo/unique_fd.hpp"
#include "window_shell/request_guard.hpp"

namespace window_shell {

// Why a request got no answer from the server.
struct CarryFailure {
  enum class Kind {
    unreachable,  // nothing accepted the connection
    refused,      // the guard did not admit the far end; `words` say why
    broken,       // the exchange failed; the request may have reached the server
    unsendable,   // the request cannot be carried as it is
    dropped,      // whoever asked for it went away before any byte of it was sent
  };
  Kind kind = Kind::broken;
  std::string words;
};

using CarryResult = std::expected<CarriedAnswer, CarryFailure>;

struct CarrierLimits {
  std::size_t workers = 6;        // requests in flight at once; later ones wait their turn
  std::size_t idle_kept = 6;      // idle connections kept for later requests
  // An idle connection older than this is closed rather than used, well before a server's own
  // idle limit (5 s in common servers) could close it under a request being written.
  std::chrono::milliseconds idle_life{2000};
  std::chrono::milliseconds connect_limit{5000};
  std::chrono::milliseconds quiet_limit = kQuietLimit;  // the longest wait for a byte
};

class Carrier {
 public:
  explicit Carrier(RequestGuard guard, CarrierLimits limits = {});
  // Ends the exchanges in flight (their requests fail) and waits for the workers.
  ~Carrier();
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;

  const std::string& origin() const { return guard_.origin; }

  // Sends `request` and calls `done` with the answer or the failure, on a worker thread. While
  // `wanted` says false (the page that made the request went away), nothing of it is sent: a
  // request still waiting its turn, or a connection (also while it waits for the server to take
  // it), is dropped; one already on the wire runs to its end. `wanted` is asked often, also with
  // the carrier's lock held: it must be quick and must not call the carrier.
  void carry(CarriedRequest request, std::function<void(CarryResult)> done, std::function<bool()> wanted = {});

 private:
  struct Job {
    CarriedRequest request;
    std::function<void(CarryResult)> done;
    std::function<bool()> wanted;
  };
  struct Idle {
    pavo::UniqueFd fd;
    std::chrono::steady_clock::time_point since;
  };
  struct Connection {
    pavo::UniqueFd fd;
    bool reused = false;
  };

  void work();
  CarryResult exchange(const Job& job);
  // A kept connection that is still open and quiet (unless `fresh`), else a new admitted one.
  std::expected<Connection, CarryFailure> take_connection(bool fresh, const Job& job);
  // A new connection that the guard admitted for `job`. One whose far end ended before any
  // program took it (the server went away meanwhile) is opened once more: nothing was sent on
  // it. When the job's page goes away while the guard waits, the wait ends and the request is
  // dropped.
  std::expected<pavo::UniqueFd, CarryFailure> open_connection(const Job& job);
  void keep(pavo::UniqueFd fd);
  // The descriptor is being used by a worker: closing the carrier ends its wait. With `wanted`,
  // it waits to be admitted for a page, and the page going away ends that wait too.
  void track(int fd, bool active, const std::function<bool()>* wanted = nullptr);
  // Shuts the reading side of each connection waiting to be admitted whose page went away.
  void watch_pages();

  RequestGuard guard_;
  CarrierLimits limits_;
  std::string host_;  // the Host header: the origin without its scheme

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::deque<Idle> idle_;
  std::set<int> active_;
  std::map<int, const std::function<bool()>*> admitting_;  // with the page's `wanted`
  std::condition_variable pages_;                          // wakes the page watch
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
  std::jthread page_watch_;
};

}  // namespace window_shell

#pragma once
// The remote-debugging port: a listener on 127.0.0.1 that admits only connections whose client
// socket belongs to our own uid (any other is closed before a byte is read or written; however
// fast another user connects, the event loop only takes connections off the queue, and the
// queue keeps room for ours), answers
// the DevTools HTTP endpoints (/json/version, /json/list, /json) and carries the DevTools
// WebSocket endpoints (/devtools/browser/<id>, /devtools/page/<target>) to the multiplexer.
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devtools_proxy/multiplexer.hpp"
#include "devtools_proxy/peer_uid.hpp"
#include "pavo/result.hpp"
#include "pavo/unique_fd.hpp"

namespace window_shell::devtools_proxy {

inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
// A client's command is carried on the browser's pipe, which breaks (ending the app) on a message
// of 100 MB; commands above this are refused, the connection closed with a reason saying so.
inline constexpr std::size_t kMaxMessage = 32u * 1024 * 1024;
// Connections the system keeps waiting for the port (it may cap this lower).
inline constexpr int kListenBacklog = 4096;
// Connections taken off the queue in one turn of the event loop; how many taken connections may
// wait for their owners to be looked up (the queue holds the rest meanwhile); how many threads
// of the blocking pool look them up at once, and how many each takes at a time.
inline constexpr std::size_t kAcceptBatch = 64;
inline constexpr std::size_t kMaxOwnerChecks = 512;
inline constexpr std::size_t kOwnerCheckers = 4;
inline constexpr std::size_t kOwnerCheckChunk = 16;

// The port named by a remote-debugging port setting: none for "" and "0" (turned off), an
// error for anything but a port number.
[[nodiscard]] pavo::Result<std::optional<std::uint16_t>> parse_debugging_port(std::string_view value);

// A listening socket on 127.0.0.1:`port` (close-on-exec). When the port is taken by a program
// of another user (or of an owner that cannot be told) this is an error saying so; when it is
// taken by another program of our own user, `warning` is set and none returned.
[[nodiscard]] pavo::Result<std::optional<pavo::UniqueFd>> listen_on_debugging_port(std::uint16_t port,
                                                                                   std::string& warning);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // `owner`: the only uid admitted.
  Server(asio::io_context& io, pavo::UniqueFd listener, std::shared_ptr<Multiplexer> multiplexer, uid_t owner);

  void start();
  void stop();
  std::uint16_t port() const { return port_; }
  const std::string& browser_id() const { return browser_id_; }

 private:
  // Waits until connections are queued.
  void accept_next();
  // Takes what is queued, a batch at a time, and hands it to the owner checks.
  void accept_queued();
  void check_owners(std::vector<pavo::UniqueFd> batch);
  // On the blocking pool: looks up owners until no taken connection waits.
  static void check_waiting(std::shared_ptr<Server> self);
  // Back on the event loop: connections of our own user (the others are closed).
  void owners_checked(std::vector<pavo::UniqueFd> ours, std::size_t refused, std::optional<uid_t> refused_uid);
  void pause_then_accept(std::chrono::milliseconds pause);
  void report_refusal(std::optional<uid_t> uid);

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Multiplexer> multiplexer_;
  uid_t owner_;
  std::uint16_t port_ = 0;
  std::string browser_id_;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
  bool accept_held_ = false;  // taking connections waits for owner checks to make room
  // Owner look-ups still running on the blocking pool. `stop` waits for them: none of them may
  // hold this server or a socket of the event loop once the loop is gone.
  struct Lookups {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t running = 0;  // checkers on the pool
    bool stopped = false;
    std::deque<pavo::UniqueFd> waiting;  // taken connections whose owner is not looked up yet
    std::size_t checking = 0;            // taken and not yet handed back (waiting ones included)
  };
  std::shared_ptr<Lookups> lookups_ = std::make_shared<Lookups>();
};

}  // namespace window_shell::devtools_proxy

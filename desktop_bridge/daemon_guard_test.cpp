// The guard of the page's requests to the daemon: on real connections to listeners of this user
// and of another user (uid 65534 through setpriv), on IPv4 and IPv6.
#include "daemon_guard.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "carrier.hpp"
#include "devtools_proxy/peer_uid.hpp"
#include "full_queue.hpp"
#include "pavo/unique_fd.hpp"

namespace mail_desktop_bridge {
namespace {

using Kind = window_shell::GuardVerdict::Kind;
using namespace std::chrono_literals;
using window_shell::devtools_proxy::FarEnd;
using window_shell::devtools_proxy::SocketEntry;
using window_shell::devtools_proxy::SocketHolder;
using Holding = SocketHolder::Kind;

const std::string kTheirs =
    "selected GUI endpoint 127.0.0.1:9854 belongs to a program of another user (uid 65534), not to this user's Mail "
    "daemon; choose a free MAIL_MCP_GUI_HTTP_ADDR";
const std::string kUnknown =
    "selected GUI endpoint [::1]:9900 cannot be confirmed as this user's Mail daemon (its owner is unknown); choose a "
    "free MAIL_MCP_GUI_HTTP_ADDR";

TEST(DaemonGuard, CarriesRequestsOnlyToThisUsersProgram) {
  const uid_t ours = 1000;
  struct Case {
    const char* what;
    const char* endpoint;
    std::optional<uid_t> owner;
    Kind kind;
    std::string words;
  };
  const Case cases[] = {
      {"ours", "127.0.0.1:9854", ours, Kind::go_on, ""},
      {"ours on IPv6", "[::1]:9900", ours, Kind::go_on, ""},
      {"another user's", "127.0.0.1:9854", 65534, Kind::refused, kTheirs},
      {"root's", "127.0.0.1:9854", 0, Kind::refused,
       "selected GUI endpoint 127.0.0.1:9854 belongs to a program of another user (uid 0), not to this user's Mail "
       "daemon; choose a free MAIL_MCP_GUI_HTTP_ADDR"},
      {"owner unknown", "[::1]:9900", std::nullopt, Kind::refused, kUnknown},
  };
  for (const auto& c : cases) {
    auto verdict = judge_daemon_connection(c.endpoint, c.owner, ours);
    EXPECT_EQ(verdict.kind, c.kind) << c.what;
    EXPECT_EQ(verdict.words, c.words) << c.what;
  }
}

// The far end of a connection as the kernel's socket diagnostics (or /proc/net/tcp) describe it
// while the guard looks: only a socket that a program holds (it has an inode) has an owner. One
// that no program has accepted yet is judged by the listener whose queue holds it: ours is
// waited for, another user's is named at once, and with none the connection is as refused. One
// that is closing is nobody's.
TEST(DaemonGuard, OnlyAProgramHoldingTheFarEndOwnsIt) {
  constexpr int kNewSynRecv = 12;
  const std::string endpoint = "127.0.0.1:9854";
  struct Case {
    const char* what;
    SocketEntry entry;
    Holding holding;
    std::optional<uid_t> listener;  // the uid of the listener that a connection there reaches
    // What the guard makes of it for a process of uid 0 and one of uid 1000: the owner named in
    // a refusal ("" when admitted, "waits" for a daemon of ours, "?" for an unknown owner,
    // "refused" as a refused connection).
    const char* as_root;
    const char* as_1000;
  };
  const Case cases[] = {
      {"held by uid 1000", {TCP_ESTABLISHED, 1000, 5001}, Holding::held, 65534, "1000", ""},
      {"held by root", {TCP_ESTABLISHED, 0, 5002}, Holding::held, 1000, "", "0"},
      {"held by uid 65534", {TCP_ESTABLISHED, 65534, 5003}, Holding::held, 1000, "65534", "65534"},
      {"not accepted yet, older kernels", {TCP_ESTABLISHED, 0, 0}, Holding::pending, 1000, "1000", "waits"},
      {"not accepted yet, older kernels, root's listener", {TCP_ESTABLISHED, 0, 0}, Holding::pending, 0, "waits", "0"},
      {"not accepted yet, newer kernels (the listener's uid)", {TCP_ESTABLISHED, 1000, 0}, Holding::pending, 1000, "1000", "waits"},
      {"not accepted yet, another user's listener", {TCP_ESTABLISHED, 65534, 0}, Holding::pending, 65534, "65534", "65534"},
      {"not accepted yet, older kernels, another user's listener", {TCP_ESTABLISHED, 0, 0}, Holding::pending, 65534, "65534", "65534"},
      {"not accepted yet, its listener gone", {TCP_ESTABLISHED, 1000, 0}, Holding::pending, std::nullopt, "refused", "refused"},
      {"half-open", {TCP_SYN_RECV, 0, 0}, Holding::pending, 1000, "1000", "waits"},
      {"half-open request", {kNewSynRecv, 0, 0}, Holding::pending, 65534, "65534", "65534"},
      {"time-wait", {TCP_TIME_WAIT, 0, 0}, Holding::gone, 1000, "?", "?"},
      {"closed by the far end's program (FIN_WAIT2)", {TCP_FIN_WAIT2, 0, 0}, Holding::gone, 1000, "?", "?"},
      {"closing", {TCP_FIN_WAIT1, 0, 0}, Holding::gone, 1000, "?", "?"},
      {"shut down for writing, still held", {TCP_FIN_WAIT2, 1000, 5004}, Holding::gone, 1000, "?", "?"},
      {"closing, still held", {TCP_LAST_ACK, 0, 5005}, Holding::gone, std::nullopt, "?", "?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_shell::devtools_proxy::holder_of(c.entry).kind, c.holding) << c.what;
    std::optional<SocketEntry> listener;
    if (c.listener) listener = SocketEntry{TCP_LISTEN, *c.listener, 7001};
    for (const auto& [ours, expected] : {std::pair<uid_t, std::string>{0, c.as_root}, {1000, c.as_1000}}) {
      const FarEnd far_end = window_shell::devtools_proxy::judge_far_end(c.entry, listener, ours);
      const auto verdict = judge_daemon_connection(endpoint, far_end, ours);
      std::string got;
      switch (far_end.kind) {
        case FarEnd::Kind::owned:
          got = far_end.uid == ours ? "" : std::to_string(far_end.uid);
          EXPECT_EQ(verdict.words, got.empty() ? "" : endpoint_not_ours(endpoint, far_end.uid)) << c.what;
          break;
        case FarEnd::Kind::queued:
          got = "waits";
          EXPECT_EQ(verdict.words, daemon_did_not_answer(endpoint)) << c.what << ", once the wait ran out";
          break;
        case FarEnd::Kind::ended:
          got = "refused";
          EXPECT_EQ(verdict.kind, Kind::unreachable) << c.what;
          break;
        case FarEnd::Kind::closing:
        case FarEnd::Kind::unknown:
          got = "?";
          EXPECT_EQ(verdict.words, endpoint_not_ours(endpoint, std::nullopt)) << c.what;
          break;
      }
      EXPECT_EQ(verdict.kind == Kind::go_on, got.empty()) << c.what;
      EXPECT_EQ(got, expected) << c.what << ", judged for uid " << ours;
    }
  }
  EXPECT_EQ(daemon_did_not_answer(endpoint),
            "this user's Mail daemon at 127.0.0.1:9854 did not answer in time; it may be busy or stopped");
}

// A listener of this process on `ip` (AF_INET6 for "::" and "::1"; "::" takes IPv4 too) that
// takes each connection `accept_after` after it arrived and holds it until the listener goes;
// with `close_at_once` it closes each connection as soon as it took it.
struct OwnListener {
  pavo::UniqueFd fd;
  int port = 0;
  std::jthread accepting;
  explicit OwnListener(const std::string& ip, std::chrono::milliseconds accept_after = 0ms, bool close_at_once = false) {
    const bool v6 = ip.find(':') != std::string::npos;
    fd = pavo::UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (v6) {
      int only = 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 4) != 0) return;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port : reinterpret_cast<sockaddr_in&>(address).sin_port);
    accepting = std::jthread([this, accept_after, close_at_once](std::stop_token stop) {
      std::vector<pavo::UniqueFd> held;
      while (!stop.stop_requested()) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        std::this_thread::sleep_for(accept_after);
        pavo::UniqueFd taken(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (taken && !close_at_once) held.push_back(std::move(taken));
      }
    });
  }
};

// A blocking connection to `ip`:`port`; invalid when it cannot be made.
pavo::UniqueFd connect_to(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  pavo::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr);
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0)
    return {};
  return fd;
}

// A listener of uid 65534 on `ip` in its own process: it takes one connection `accept_after`
// after it arrived and holds it until the other end closes (or, with `close_at_once`, closes it
// at once); it ends after that, or after 30 s.
class TheirListener {
 public:
  explicit TheirListener(const std::string& ip, std::chrono::milliseconds accept_after = 0ms, bool close_at_once = false)
      : ip_(ip) {
    static constexpr const char* kScript =
        "import select,socket,sys,time\n"
        "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
        "s.bind((sys.argv[1],0)); s.listen(4); print(s.getsockname()[1], flush=True)\n"
        "if select.select([s],[],[],30)[0]:\n"
        "  time.sleep(int(sys.argv[2])/1000); c,_=s.accept()\n"
        "  if sys.argv[3]=='hold': c.settimeout(30); c.recv(1)\n"
        "  c.close()\n";
    ::setenv("PAVO_TEST_SCRIPT", kScript, 1);
    pipe_ = ::popen(("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"$PAVO_TEST_SCRIPT\" " + ip +
                     " " + std::to_string(accept_after.count()) + (close_at_once ? " close" : " hold"))
                        .c_str(),
                    "r");
    char line[64] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
  }
  ~TheirListener() {
    if (!pipe_) return;
    if (port_ > 0) connect_to(ip_, port_);  // ends its wait, if nothing came
    ::pclose(pipe_);
  }
  TheirListener(const TheirListener&) = delete;
  TheirListener& operator=(const TheirListener&) = delete;
  int port() const { return port_; }

 private:
  std::string ip_;
  FILE* pipe_ = nullptr;
  int port_ = 0;
};

desktop_instance::GuiAddress address_of(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  auto address = desktop_instance::parse_socket_address((v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port));
  EXPECT_TRUE(address.has_value()) << ip;
  return address.value_or(desktop_instance::GuiAddress{});
}

// What the guard says of a connection just made to `ip`:`port`; with `after_far_end_closed`,
// looked at only once the far end has closed it (so the look-up certainly comes after).
window_shell::GuardVerdict admit(const std::string& ip, int port, bool after_far_end_closed = false) {
  pavo::UniqueFd fd = connect_to(ip, port);
  EXPECT_TRUE(fd) << ip << " " << port;
  if (after_far_end_closed) {
    pollfd p{fd.get(), POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the far end did not close";
  }
  return daemon_request_guard(address_of(ip, port)).admit(fd.get());
}

TEST(DaemonGuard, AsksTheKernelWhoHoldsTheFarEndOfEachConnection) {
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    OwnListener ours(ip);
    ASSERT_GT(ours.port, 0) << ip;
    EXPECT_EQ(admit(ip, ours.port).kind, Kind::go_on) << ip;
  }
  // A listener on every address of both families takes 127.0.0.1 too.
  OwnListener everywhere("::");
  ASSERT_GT(everywhere.port, 0);
  EXPECT_EQ(admit("127.0.0.1", everywhere.port).kind, Kind::go_on);
  const auto guard = daemon_request_guard(address_of("::1", 9900));
  EXPECT_EQ(guard.ip, "::1");
  EXPECT_EQ(guard.port, 9900);
}

// A daemon of ours that is busy takes a new connection late: it is admitted once it has taken it.
TEST(DaemonGuard, OurProgramThatAcceptsLateIsAdmittedOnceItAccepts) {
  for (auto late : {300ms, 1500ms}) {
    OwnListener ours("127.0.0.1", late);
    ASSERT_GT(ours.port, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(admit("127.0.0.1", ours.port).kind, Kind::go_on) << late.count() << " ms";
    EXPECT_GE(std::chrono::steady_clock::now() - start, late) << "admitted before any program held the connection";
  }
}

// A listening socket of this process on 127.0.0.1 (`port` 0: one the system picks), in a group
// that shares the port (so that a second one can take over the port before the first closes).
pavo::UniqueFd listen_on(int port = 0) {
  pavo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0) return {};
  return fd;
}

int port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Serves one request on the next connection `listener` takes, `accept_after` after it arrived:
// notes how many bytes were already waiting when it accepted, and answers 200 with "[]".
struct OneAnswer {
  std::atomic<int> waiting_at_accept = -1;
  std::atomic<int> requests = 0;
  std::jthread serving;
  OneAnswer(int listener, std::chrono::milliseconds accept_after) {
    serving = std::jthread([this, listener, accept_after](std::stop_token stop) {
      pollfd p{listener, POLLIN, 0};
      while (!stop.stop_requested() && ::poll(&p, 1, 50) <= 0) {
      }
      for (auto until = std::chrono::steady_clock::now() + accept_after;
           !stop.stop_requested() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
      if (stop.stop_requested()) return;
      pavo::UniqueFd taken(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!taken) return;
      int waiting = 0;
      ::ioctl(taken.get(), FIONREAD, &waiting);
      waiting_at_accept = waiting;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd in{taken.get(), POLLIN, 0};
        if (::poll(&in, 1, 10000) <= 0) return;
        const ssize_t n = ::read(taken.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      ++requests;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
      (void)!::write(taken.get(), answer.data(), answer.size());
    });
  }
};

window_shell::CarryResult carry_through(window_shell::Carrier& carrier) {
  std::promise<window_shell::CarryResult> result;
  carrier.carry({"GET", "/v1/accounts", {{"X-Mail-Gui-Session", "token"}}, {}},
                [&result](window_shell::CarryResult r) { result.set_value(std::move(r)); });
  return result.get_future().get();
}

// A daemon of ours that is busy (or stopped) takes a new connection late, however late: the
// page's request waits for it, writes nothing before it has taken the connection, and goes once.
TEST(DaemonGuard, ARequestWaitsForOurBusyDaemonAndGoesOnceItAccepts) {
  pavo::UniqueFd listener = listen_on();
  ASSERT_TRUE(listener);
  const int port = port_of(listener.get());
  OneAnswer daemon(listener.get(), 8s);
  window_shell::Carrier carrier(daemon_request_guard(address_of("127.0.0.1", port)));
  const auto start = std::chrono::steady_clock::now();
  auto answer = carry_through(carrier);
  ASSERT_TRUE(answer) << answer.error().words;
  EXPECT_EQ(answer->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 8s) << "answered before our daemon took the connection";
  EXPECT_EQ(daemon.waiting_at_accept, 0) << "bytes were written before our daemon took the connection";
  EXPECT_EQ(daemon.requests, 1);
}

// Our daemon's listener goes away while a new connection waits in its queue (the daemon ended,
// say): nothing was sent on it, so the request goes once more on a new connection, to a daemon
// that took the port meanwhile, or fails as a refused connection when none did.
TEST(DaemonGuard, ARequestWhoseListenerWentAwayUnacceptedGoesOnceMore) {
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "another daemon of ours took the port" : "nothing listens any more");
    pavo::UniqueFd first = listen_on();
    ASSERT_TRUE(first);
    const int port = port_of(first.get());
    window_shell::Carrier carrier(daemon_request_guard(address_of("127.0.0.1", port)));
    auto result = std::async(std::launch::async, [&carrier] { return carry_through(carrier); });
    pollfd queued{first.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 10000), 1) << "the request's connection never reached the queue";
    pavo::UniqueFd second;
    std::optional<OneAnswer> next;
    if (replaced) {
      second = listen_on(port);
      ASSERT_TRUE(second);
      next.emplace(second.get(), 0ms);
    }
    first.reset();  // resets the connection waiting in its queue
    auto answer = result.get();
    if (replaced) {
      ASSERT_TRUE(answer) << answer.error().words;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(next->requests, 1);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, window_shell::CarryFailure::Kind::unreachable);
    }
  }
}

TEST(DaemonGuard, RefusesAProgramOfAnotherUserWithTheHealthChecksWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    // Also before its program has taken the connection: it waits in that program's queue.
    for (auto late : {0ms, 3000ms}) {
      TheirListener theirs(ip, late);
      ASSERT_GT(theirs.port(), 0) << ip;
      const std::string endpoint = address_of(ip, theirs.port()).to_string();
      const auto start = std::chrono::steady_clock::now();
      auto verdict = admit(ip, theirs.port());
      if (late > 0ms) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, late) << ip << ": refused only once it was accepted";
      }
      EXPECT_EQ(verdict.kind, Kind::refused) << ip << ", accepting " << late.count() << " ms late";
      EXPECT_EQ(verdict.words, "selected GUI endpoint " + endpoint +
                                   " belongs to a program of another user (uid 65534), not to this user's Mail daemon; "
                                   "choose a free MAIL_MCP_GUI_HTTP_ADDR");
    }
  }
}

// A connection to a program whose queue is full is not made (its first packet is dropped). When
// that program is another user's, the page's request is refused at once in the words that name
// its user, as for one that takes nothing; our daemon's full queue is waited for, as a connection
// that is slow to be made.
TEST(DaemonGuard, AFullQueueOfAnotherUsersProgramIsRefusedAtOnceAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  for (const bool theirs : {true, false}) {
    SCOPED_TRACE(theirs ? "uid 65534's" : "ours");
    pavo::testing::FullQueue full(theirs);
    ASSERT_GT(full.port(), 0);
    window_shell::CarrierLimits limits;
    limits.connect_limit = 1500ms;
    window_shell::Carrier carrier(daemon_request_guard(address_of("127.0.0.1", full.port())), limits);
    const auto start = std::chrono::steady_clock::now();
    auto result = carry_through(carrier);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    if (theirs) {
      EXPECT_EQ(result.error().kind, window_shell::CarryFailure::Kind::refused);
      EXPECT_EQ(result.error().words, "selected GUI endpoint 127.0.0.1:" + std::to_string(full.port()) +
                                          " belongs to a program of another user (uid 65534), not to this user's Mail "
                                          "daemon; choose a free MAIL_MCP_GUI_HTTP_ADDR");
      EXPECT_LT(took, 1s);
    } else {
      EXPECT_EQ(result.error().kind, window_shell::CarryFailure::Kind::broken) << result.error().words;
      EXPECT_GE(took, 1500ms) << "not waited for";
    }
  }
}

// A far end whose program took the connection and closed it is no program's any more: the
// kernel reports it with uid 0, which is not an owner, also for a process of uid 0.
TEST(DaemonGuard, AFarEndClosedByItsProgramIsNeverAdmitted) {
  const std::string unknown = "selected GUI endpoint 127.0.0.1:{port} cannot be confirmed as this user's Mail daemon "
                              "(its owner is unknown); choose a free MAIL_MCP_GUI_HTTP_ADDR";
  auto words_for = [&unknown](int port) {
    std::string words = unknown;
    return words.replace(words.find("{port}"), 6, std::to_string(port));
  };
  {
    OwnListener ours("127.0.0.1", 0ms, true);
    ASSERT_GT(ours.port, 0);
    auto verdict = admit("127.0.0.1", ours.port, true);
    EXPECT_EQ(verdict.kind, Kind::refused) << "ours";
    EXPECT_EQ(verdict.words, words_for(ours.port));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  TheirListener theirs("127.0.0.1", 0ms, true);
  ASSERT_GT(theirs.port(), 0);
  auto verdict = admit("127.0.0.1", theirs.port(), true);
  EXPECT_EQ(verdict.kind, Kind::refused) << "theirs";
  EXPECT_EQ(verdict.words, words_for(theirs.port()));
}

TEST(DaemonGuard, GuardsTheOriginAsTheBrowserWritesIt) {
  EXPECT_EQ(daemon_request_guard(address_of("127.0.0.1", 9854)).origin, "http://127.0.0.1:9854");
  EXPECT_EQ(daemon_request_guard(address_of("::1", 9900)).origin, "http://[::1]:9900");
  EXPECT_EQ(daemon_request_guard(address_of("127.0.0.2", 80)).origin, "http://127.0.0.2");
  EXPECT_EQ(daemon_request_guard(address_of("::1", 80)).origin, "http://[::1]");
}

}  // namespace
}  // namespace mail_desktop_bridge

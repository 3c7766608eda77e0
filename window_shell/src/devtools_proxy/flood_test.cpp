// Another user knocking at the remote-debugging port as fast as it can (processes of uid 65534,
// started through setpriv): the page's commands are still answered at once, because the owner
// of each knock is found off the event loop with one exact look-up, and this user's new tools
// are let in within a second, because nothing waits between refusals and the queue is long. The
// flood is bounded in time and count, on the loopback only. Knocking as another user needs root
// (as in CI); elsewhere the tests are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devtools_proxy/proxy_test_support.hpp"
#include "pavo/unique_fd.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;

constexpr int kHeldPairs = 8000;
constexpr int kKnockers = 50;
constexpr int kKnockSeconds = 5;
constexpr long kKnocksEach = 2000000;
// The flood that once kept the remote-debugging port's queue full: four knockers, none waiting
// for its connections.
constexpr int kFloodKnockers = 4;
constexpr int kFloodHeld = 32;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::uint16_t free_port() {
  pavo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// Loopback connections held open, both ends in this process: what the kernel's socket tables
// of a busy machine look like.
std::vector<pavo::UniqueFd> hold_pairs(int pairs) {
  std::vector<pavo::UniqueFd> held;
  pavo::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener.get(), 4096) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return held;
  for (int i = 0; i < pairs; ++i) {
    pavo::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    pavo::UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!server) break;
    held.push_back(std::move(client));
    held.push_back(std::move(server));
  }
  return held;
}

// Processes of uid 65534 that connect to `port` and close again, until the time or their count
// is up: one process started through setpriv, which forks the knockers; it reports how many
// connections they made (or began). With `held` 0 each knocker connects, waits for the
// connection and closes it; otherwise it goes on without waiting, up to `held` connections
// open at once, closing the oldest, so its knocks keep coming while the port's queue is full.
// Each knock ends with a reset rather than a close: closed knocks would leave tens of thousands of
// sockets waiting out their minute in TIME_WAIT, on every port of the machine's ephemeral range,
// and the tests that CTest runs next would pay for them. With `background` they run at the lowest
// CPU priority (nice 19), as another user's background job would: on an idle machine they still
// get whole cores, and when cores are scarce they yield to the port's threads.
class Knockers {
 public:
  Knockers(std::uint16_t port, int count, int held = 0, bool background = false) {
    static constexpr const char* kScript =
        "import os, socket, struct, sys, time\n"
        "port, seconds, each, count, held = (int(a) for a in sys.argv[1:6])\n"
        "reset = struct.pack('ii', 1, 0)\n"
        "until = time.monotonic() + seconds\n"
        "r, w = os.pipe()\n"
        "for _ in range(count):\n"
        "    if os.fork() == 0:\n"
        "        os.close(r)\n"
        "        made, open_ = 0, []\n"
        "        while made < each and time.monotonic() < until:\n"
        "            s = socket.socket()\n"
        "            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)\n"
        "            if held:\n"
        "                s.setblocking(False)\n"
        "                made += s.connect_ex(('127.0.0.1', port)) in (0, 115)\n"
        "                open_.append(s)\n"
        "                if len(open_) > held:\n"
        "                    open_.pop(0).close()\n"
        "            else:\n"
        "                s.settimeout(1)\n"
        "                made += s.connect_ex(('127.0.0.1', port)) == 0\n"
        "                s.close()\n"
        "        os.write(w, b'%d\\n' % made)\n"
        "        os._exit(0)\n"
        "os.close(w)\n"
        "with os.fdopen(r) as counts:\n"
        "    print(sum(int(line) for line in counts), flush=True)\n";
    const std::string args[] = {std::to_string(port), std::to_string(kKnockSeconds), std::to_string(kKnocksEach),
                                std::to_string(count), std::to_string(held)};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_t pid = ::fork();
    if (pid == 0) {
      // A process group of its own, so that every knocker can be ended at once.
      ::setpgid(0, 0);
      if (background && ::setpriority(PRIO_PROCESS, 0, 19) != 0) ::_exit(126);
      ::dup2(out[1], 1);
      ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
               kScript, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    counts_.reset(out[0]);
    if (pid > 0) {
      ::setpgid(pid, pid);
      pid_ = pid;
    }
  }
  ~Knockers() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    stop();
  }
  // Waits for them to end (their time is bounded); the number of connections they made.
  long stop() {
    std::string text;
    char buffer[64];
    for (ssize_t n; counts_ && (n = ::read(counts_.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    counts_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return std::atol(text.c_str());
  }

 private:
  pavo::UniqueFd counts_;
  pid_t pid_ = -1;
};

TEST(DebuggingPortFlood, PageCommandsStayQuickWhileAnotherUserKnocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to knock as another user";
#if defined(__SANITIZE_ADDRESS__)
  // The instrumented shell is many times slower than the knockers, so how quickly it answers
  // under their flood says nothing about the shell; the ordinary build measures it.
  GTEST_SKIP() << "page command times under a flood are measured in the ordinary build";
#endif
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Two descriptors a pair, and room for everything else the test process opens.
  const long long room = static_cast<long long>(std::min<rlim_t>(files.rlim_cur, 1u << 20)) / 2 - 1000;
  const int pairs = static_cast<int>(std::clamp<long long>(room, 0, kHeldPairs));
  if (pairs < 2000) GTEST_SKIP() << "too few descriptors to hold the loopback connections";
  auto held = hold_pairs(pairs);
  ASSERT_GE(static_cast<int>(held.size()), 2 * 2000) << "could not hold loopback connections";

  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/index.html", page_running(R"js(
    const measure = async (ms) => {
      const times = [];
      const end = performance.now() + ms;
      while (performance.now() < end) {
        const t0 = performance.now();
        await invoke('echo', { text: 'a mail subject line' });
        times.push(performance.now() - t0);
        await new Promise((r) => setTimeout(r, 10));
      }
      return times;
    };
    await invoke('flood', { on: true });
    const times = await measure(4000);
    const knocks = await invoke('flood', { on: false });
    result = { times, knocks };
  )js"));
  auto context = fixture.make({{"report", {main_grant()}}, {"echo", {main_grant()}}, {"flood", {main_grant()}}});
  std::unique_ptr<Knockers> knockers;
  Session session(dir.path() / "profile");
  session.debugging_port(std::to_string(port));
  json report = session.run(std::move(context), {}, [&](Invoke& request) {
    if (request.command == "echo") {
      request.responder.resolve(request.args);
      return true;
    }
    if (request.command == "flood") {
      if (request.args.value("on", false)) {
        knockers = std::make_unique<Knockers>(port, kKnockers);
        // Let the knocking reach full speed before the page measures.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        request.responder.resolve(nullptr);
      } else {
        request.responder.resolve(knockers ? knockers->stop() : 0);
      }
      return true;
    }
    return false;
  });
  ::setenv("PAVO_REMOTE_DEBUGGING_PORT", "0", 1);
  knockers.reset();
  ASSERT_TRUE(report.is_object()) << report.dump();
  ASSERT_FALSE(report.contains("thrown")) << report["thrown"];
  std::vector<double> times = report["times"].get<std::vector<double>>();
  ASSERT_GE(times.size(), 20u);
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  const double p90 = times[times.size() * 9 / 10];
  const long knocks = report["knocks"].get<long>();
  std::printf("%zu page commands during %ld knocks with %zu loopback pairs held: median %.2f ms, p90 %.2f ms, "
              "max %.2f ms\n",
              times.size(), knocks, held.size() / 2, median, p90, times.back());
  EXPECT_GT(knocks, 300) << "the flood did not happen";
  // The usual command is not held up by the knocking: before the change it waited behind each
  // 250 ms scan of the socket tables, or was not answered at all. An idle machine answers it in a
  // few ms; one whose cores are all busy stretches that to some 35 ms, which is the scheduler's
  // doing, not the port's.
  EXPECT_LT(median, 60.0);
}

// A new connection of this user asking for /json/version: the whole answer, how often the system
// had to send the connection's opening again (the port's queue had no room for it), and the
// seconds it took from the connect to its end (none when it did not come within 10 s).
std::optional<double> version_seconds(std::uint16_t port, std::string& answer, unsigned& resent) {
  const auto start = std::chrono::steady_clock::now();
  pavo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  tcp_info info{};
  socklen_t info_size = sizeof info;
  resent = ::getsockopt(fd.get(), IPPROTO_TCP, TCP_INFO, &info, &info_size) == 0 ? info.tcpi_total_retrans : 0;
  const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  if (n < 0) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(DebuggingPortFlood, NewToolsOfThisUserGetInWithinASecondWhileAnotherUserKnocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to knock as another user";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "connection times under a flood are measured in the ordinary build";
#endif
  devtools_proxy::testing::PortFixture port;
  const auto flood_start = std::chrono::steady_clock::now();
  // At the lowest priority: a machine whose cores are all busy must not hand the flood the time
  // the port needs to take connections off its queue.
  Knockers knockers(port.port(), kFloodKnockers, kFloodHeld, /*background=*/true);
  // Let the knocking reach full speed first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<std::optional<double>> times;
  std::vector<unsigned> resent;
  double last_start = 0;
  for (int i = 0; i < 10; ++i) {
    last_start = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();
    std::string answer;
    times.push_back(version_seconds(port.port(), answer, resent.emplace_back()));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK") && answer.find("\"webSocketDebuggerUrl\"") != std::string::npos)
        << "connection " << i << ": " << answer.substr(0, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  const long knocks = knockers.stop();
  std::string shown;
  for (std::size_t i = 0; i < times.size(); ++i)
    shown += (times[i] ? std::to_string(*times[i] * 1000).substr(0, 6) + " ms" : std::string("none")) +
             (resent[i] > 0 ? " (sent " + std::to_string(resent[i] + 1) + " times)" : "") + ", ";
  std::printf("10 new connections during %ld knocks: %s\n", knocks, shown.c_str());
  EXPECT_GT(knocks, 300) << "the flood did not happen";
  EXPECT_LT(last_start, kKnockSeconds) << "the last connection was made after the flood";
  // Each one gets in and is answered: before, with a short queue and a pause after every
  // refusal, the port's queue stayed full and the system had to send connections again (after
  // 1 s, 2 s, 3 s...), the first one until the flood was over. A loaded machine that starves the
  // accepting thread for a moment lets the flood fill even the long queue, so one connection of
  // the ten may have to be sent again. The time is a backstop only, wide enough for that.
  std::size_t sent_again = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    ASSERT_TRUE(times[i].has_value()) << "connection " << i << " got no answer in 10 s";
    if (resent[i] > 0) ++sent_again;
    EXPECT_LT(*times[i], 3.0) << "connection " << i;
  }
  EXPECT_LE(sent_again, 1u) << "the port's queue was full, connections had to be sent again: " << shown;
}

}  // namespace
}  // namespace window_shell

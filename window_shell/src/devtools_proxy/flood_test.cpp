// Another user knocking at the remote-debugging port as fast as it can, while the machine holds
// thousands of loopback connections: the page's commands are still answered at once, because
// the owner of each knock is found off the event loop with one exact look-up, and refusals are
// paced. The flood is bounded in time and count, on the loopback only. Knocking as another
// user needs root (as in CI); elsewhere the test is skipped.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "pavo/unique_fd.hpp"
#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;

constexpr int kHeldPairs = 8000;
constexpr int kKnockers = 50;
constexpr int kKnockSeconds = 5;
constexpr long kKnocksEach = 200000;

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

double seconds_now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Processes of uid 65534 that connect to `port` and close again, until the time or their count
// is up; each reports how many connections it made.
class Knockers {
 public:
  Knockers(std::uint16_t port, int count) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    counts_.reset(fds[0]);
    const double until = seconds_now() + kKnockSeconds;
    for (int i = 0; i < count; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Only system calls between fork and _exit.
        long made = 0;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
          sockaddr_in address = loopback(port);
          while (made < kKnocksEach && seconds_now() < until) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ++made;
            ::close(fd);
          }
        }
        if (::write(fds[1], &made, sizeof made) != sizeof made) ::_exit(1);
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    ::close(fds[1]);
  }
  ~Knockers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    stop();
  }
  // Waits for them to end (their time is bounded); the number of connections they made.
  long stop() {
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
    long total = 0, made = 0;
    while (counts_ && ::read(counts_.get(), &made, sizeof made) == sizeof made) total += made;
    counts_.reset();
    return total;
  }

 private:
  pavo::UniqueFd counts_;
  std::vector<pid_t> pids_;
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
  // The usual command stays under 20 ms (before the change it waited 250 ms behind each scan of
  // the socket tables, or was not answered at all); single slow ones are the loaded machine's.
  EXPECT_LT(median, 20.0);
}

}  // namespace
}  // namespace window_shell

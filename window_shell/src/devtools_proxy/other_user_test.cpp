// Another user's programs on this machine: their connections are closed before a byte goes
// either way, and a port they hold ends start-up with a message saying so. Running a program
// as another user needs root (as in CI); elsewhere these tests are skipped.
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "devtools_proxy/proxy_test_support.hpp"
#include "other_user.hpp"

namespace window_shell::devtools_proxy {
namespace {

using namespace testing;

using pavo::testing::run_as_nobody;

bool devtools_traffic(FakeBrowser& browser) {
  for (const json& message : browser.received()) {
    std::string method = message["method"];
    if (method == "Browser.getVersion" || method == "Target.getTargets" || method == "Target.attachToBrowserTarget")
      return true;
  }
  return false;
}

// Connects, sends one request and counts the bytes that come back before the end of stream.
constexpr const char* kClient =
    "trap \"\" PIPE; exec 3<>/dev/tcp/127.0.0.1/$0 || exit 9; printf \"$1\" >&3 2>/dev/null; timeout 5 cat <&3 2>/dev/null | wc -c";

TEST(OtherUser, IsClosedBeforeAnyDevToolsByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  PortFixture port;
  const std::string port_text = std::to_string(port.port());
  const std::string version = "\"GET /json/version HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n\"";
  const std::string upgrade = "\"GET /devtools/browser/" + port.browser_id() +
                              " HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
                              "Sec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n\"";
  EXPECT_EQ(run_as_nobody(kClient, port_text + " " + version), "0");
  EXPECT_EQ(run_as_nobody(kClient, port_text + " " + upgrade), "0");
  EXPECT_FALSE(devtools_traffic(port.browser())) << "the browser was asked something for another user";
  // The same client run as ourselves is answered.
  std::string ours = "/bin/bash -c '" + std::string(kClient) + "' " + port_text + " " + version;
  FILE* pipe = ::popen(ours.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[64] = {};
  ASSERT_NE(std::fgets(buffer, sizeof buffer, pipe), nullptr);
  ::pclose(pipe);
  EXPECT_GT(std::atoi(buffer), 100);
  EXPECT_TRUE(devtools_traffic(port.browser()));
}

TEST(OtherUser, APortTheyHoldEndsStartUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pavo::UniqueFd read_end(out[0]), write_end(out[1]);
  // A child that becomes uid/gid 65534 and listens on a port of the system's choosing (only
  // system calls between fork and _exit).
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::uint16_t port = 0;
    if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd, 1) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    }
    if (::write(out[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  write_end.reset();
  std::uint16_t port = 0;
  ASSERT_EQ(::read(read_end.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
  std::string warning;
  auto listener = port ? listen_on_debugging_port(port, warning) : pavo::Result<std::optional<pavo::UniqueFd>>();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_NE(port, 0) << "the child could not listen as uid 65534";
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), "The remote-debugging port 127.0.0.1:" + std::to_string(port) +
                                  " is already taken by a program of another user (uid 65534); set "
                                  "PAVO_REMOTE_DEBUGGING_PORT to a free port, or to 0 to turn remote debugging off");
}

TEST(DebuggingPortSetting, OurOwnProgramOnThePortTurnsDebuggingOff) {
  std::string warning;
  auto first = listen_on_debugging_port(0, warning);
  ASSERT_TRUE(first && *first);
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname((*first)->get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  auto second = listen_on_debugging_port(ntohs(address.sin_port), warning);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_NE(warning.find("is in use by another program of this user; remote debugging is off"), std::string::npos);
}

TEST(DebuggingPortSetting, ValuesAndTheirMeaning) {
  struct Case {
    const char* value;
    std::optional<std::uint16_t> port;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{{"", std::nullopt, true},
                                                   {"0", std::nullopt, true},
                                                   {"19302", 19302, true},
                                                   {"65535", 65535, true},
                                                   {"65536", std::nullopt, false},
                                                   {"-1", std::nullopt, false},
                                                   {"12ab", std::nullopt, false},
                                                   {" 9222", std::nullopt, false},
                                                   {"99999999999999999999", std::nullopt, false}}) {
    auto parsed = parse_debugging_port(c.value);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.port) << c.value;
    }
  }
}

}  // namespace
}  // namespace window_shell::devtools_proxy

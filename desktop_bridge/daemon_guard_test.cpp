// The guard of the page's requests to the daemon: on real connections to listeners of this user
// and of another user (uid 65534 through setpriv), on IPv4 and IPv6.
#include "daemon_guard.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pavo/unique_fd.hpp"

namespace mail_desktop_bridge {
namespace {

using Kind = window_shell::GuardVerdict::Kind;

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

// A listener of this process on `ip` (AF_INET6 for "::" and "::1"; "::" takes IPv4 too).
struct OwnListener {
  pavo::UniqueFd fd;
  int port = 0;
  explicit OwnListener(const std::string& ip) {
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

// A listener of uid 65534 on `ip` in its own process, until one connection comes or 30 s pass.
class TheirListener {
 public:
  explicit TheirListener(const std::string& ip) : ip_(ip) {
    static constexpr const char* kScript =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
        "s.bind((sys.argv[1],0)); s.listen(4); print(s.getsockname()[1], flush=True)\n"
        "s.settimeout(30)\n"
        "try: s.accept()\n"
        "except OSError: pass\n";
    ::setenv("PAVO_TEST_SCRIPT", kScript, 1);
    pipe_ = ::popen(("setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"$PAVO_TEST_SCRIPT\" " + ip)
                        .c_str(),
                    "r");
    char line[64] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_)) port_ = std::atoi(line);
  }
  ~TheirListener() {
    if (!pipe_) return;
    if (port_ > 0) connect_to(ip_, port_);  // lets it end at once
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

// What the guard says of a connection just made to `ip`:`port`.
window_shell::GuardVerdict admit(const std::string& ip, int port) {
  pavo::UniqueFd fd = connect_to(ip, port);
  EXPECT_TRUE(fd) << ip << " " << port;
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

TEST(DaemonGuard, RefusesAProgramOfAnotherUserWithTheHealthChecksWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user (setpriv)";
  for (const std::string ip : {"127.0.0.1", "::1"}) {
    TheirListener theirs(ip);
    ASSERT_GT(theirs.port(), 0) << ip;
    const std::string endpoint = address_of(ip, theirs.port()).to_string();
    auto verdict = admit(ip, theirs.port());
    EXPECT_EQ(verdict.kind, Kind::refused) << ip;
    EXPECT_EQ(verdict.words, "selected GUI endpoint " + endpoint +
                                 " belongs to a program of another user (uid 65534), not to this user's Mail daemon; "
                                 "choose a free MAIL_MCP_GUI_HTTP_ADDR");
  }
}

TEST(DaemonGuard, GuardsTheOriginAsTheBrowserWritesIt) {
  EXPECT_EQ(daemon_request_guard(address_of("127.0.0.1", 9854)).origin, "http://127.0.0.1:9854");
  EXPECT_EQ(daemon_request_guard(address_of("::1", 9900)).origin, "http://[::1]:9900");
  EXPECT_EQ(daemon_request_guard(address_of("127.0.0.2", 80)).origin, "http://127.0.0.2");
  EXPECT_EQ(daemon_request_guard(address_of("::1", 80)).origin, "http://[::1]");
}

}  // namespace
}  // namespace mail_desktop_bridge

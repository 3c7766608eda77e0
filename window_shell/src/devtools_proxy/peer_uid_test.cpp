// Owners of sockets, from the kernel's socket tables: fixtures of their text, then a live socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "devtools_proxy/peer_uid.hpp"
#include "pavo/unique_fd.hpp"

namespace window_shell::devtools_proxy {
namespace {

constexpr Ipv4Endpoint kServer{{127, 0, 0, 1}, 19302};
constexpr Ipv4Endpoint kClient{{127, 0, 0, 1}, 40000};

// As this machine's kernel prints them (x86_64, little-endian): 127.0.0.1 is 0100007F,
// 19302 is 4B66 and 40000 is 9C40.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:4B66 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5001 1 0\n"
    "   1: 0100007F:9C41 0100007F:4B66 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0\n"
    "   2: 0100007F:9C40 0100007F:4B66 01 00000000:00000000 00:00000000 00000000 65534        0 5002 1 0\n"
    "   3: 0100007F:4B66 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 5003 1 0\n"
    "   4: 0100007F:4B66 0100007F:9C42 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
    "   5: 0100007F:4B66 0100007F:9C43 05 00000000:00000000 03:00000000 00000000     0        0 0 3 0\n";

constexpr const char* kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:4B66 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 6001 1 0\n"
    "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   33        0 6002 1 0\n";

TEST(PeerUid, FindsTheClientEndOfAConnection) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  EXPECT_EQ(find_socket_uid(kTable, kClient, kServer), std::optional<uid_t>(65534));
  // Our own end of the same connection, the other way round.
  EXPECT_EQ(find_socket_uid(kTable, kServer, kClient), std::optional<uid_t>(1000));
  // A connection in TIME_WAIT has no owner.
  EXPECT_EQ(find_socket_uid(kTable, Ipv4Endpoint{{127, 0, 0, 1}, 40001}, kServer), std::nullopt);
  // Nor has a connection no program has accepted yet (the kernel names the listener's uid, and
  // no inode), nor one whose program closed it (FIN_WAIT2, uid 0); their entries are read all the same.
  EXPECT_EQ(find_socket_uid(kTable, kServer, Ipv4Endpoint{{127, 0, 0, 1}, 40002}), std::nullopt);
  EXPECT_EQ(holder_of(*find_socket_entry(kTable, kServer, Ipv4Endpoint{{127, 0, 0, 1}, 40002})).kind,
            SocketHolder::Kind::pending);
  EXPECT_EQ(find_socket_uid(kTable, kServer, Ipv4Endpoint{{127, 0, 0, 1}, 40003}), std::nullopt);
  EXPECT_EQ(holder_of(*find_socket_entry(kTable, kServer, Ipv4Endpoint{{127, 0, 0, 1}, 40003})).kind,
            SocketHolder::Kind::gone);
  EXPECT_EQ(find_socket_uid(kTable, Ipv4Endpoint{{127, 0, 0, 2}, 40000}, kServer), std::nullopt);
  // An IPv4-mapped client in the IPv6 table.
  EXPECT_EQ(find_socket_uid(kTable6, kClient, kServer), std::optional<uid_t>(1001));
  EXPECT_EQ(find_socket_uid("garbage\n  0: zz:zz\n", kClient, kServer), std::nullopt);
}

TEST(PeerUid, FindsTheOwnerOfAListener) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  EXPECT_EQ(find_listener_uid(kTable, 19302), std::optional<uid_t>(1000));
  EXPECT_EQ(find_listener_uid(kTable, 40000), std::nullopt);  // connected, not listening
  EXPECT_EQ(find_listener_uid(kTable6, 8080), std::optional<uid_t>(33));  // every address

  // Listeners of another address: 127.0.0.2:8080 and every address's 8080 (listed first).
  constexpr const char* kOthers =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 7001 1 0\n"
      "   1: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7002 1 0\n"
      "   2: 0200007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7003 1 0\n";
  EXPECT_EQ(find_listener_uid(kOthers, 8080, {127, 0, 0, 2}), std::optional<uid_t>(1000));  // the address's own
  EXPECT_EQ(find_listener_uid(kOthers, 8080, {127, 0, 0, 3}), std::optional<uid_t>(65534));
  EXPECT_EQ(find_listener_uid(kOthers, 8080), std::optional<uid_t>(65534));
  EXPECT_EQ(find_listener_uid(kOthers, 8081, {127, 0, 0, 3}), std::nullopt);
  EXPECT_EQ(find_listener_uid(kOthers, 8081, {127, 0, 0, 2}), std::optional<uid_t>(1000));
}

// A connection we made that no program has accepted yet is judged by the listening socket
// whose queue holds it, found as the kernel's tables list it: on the server's own address or on
// every address (IPv4 or IPv6), in the form older kernels give the queued connection (uid 0) and
// the form newer ones give (the listener's uid), both without an inode.
TEST(PeerUid, AConnectionNotAcceptedYetIsJudgedByTheListenerThatHoldsIt) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian";
  constexpr uid_t kOurs = 1000, kTheirs = 65534;
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // Our connection from 127.0.0.1:40000 to 127.0.0.1:19302, as the server's end lists it.
  auto queued = [](uid_t uid) {
    return "   1: 0100007F:4B66 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           " 0 0 1 0\n";
  };
  auto listening = [](std::string_view address, uid_t uid) {
    return "   0: " + std::string(address) + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + " 0 7001 1 0\n";
  };
  struct Place {
    const char* what;
    const char* address;  // where a listener of the port is listed
    bool holds;           // whether a connection to 127.0.0.1:19302 reaches it
  };
  const Place places[] = {
      {"on the server's address", "0100007F:4B66", true},
      {"on every IPv4 address", "00000000:4B66", true},
      {"on every address of both families", "00000000000000000000000000000000:4B66", true},
      {"on another address", "0200007F:4B66", false},
      {"on another port", "0100007F:4B67", false},
  };
  for (const Place& place : places) {
    for (const uid_t listener : {kOurs, kTheirs}) {
      for (const bool older_kernel : {true, false}) {
        SCOPED_TRACE(std::string("a listener of uid ") + std::to_string(listener) + " " + place.what +
                     (older_kernel ? ", older kernel" : ", newer kernel"));
        const std::string table = header + listening(place.address, listener) + queued(older_kernel ? 0 : listener);
        const FarEnd judged = judge_far_end(find_socket_entry(table, kServer, kClient),
                                            find_listener_entry(table, kServer.port, kServer.address), kOurs);
        if (!place.holds) {
          EXPECT_EQ(judged.kind, FarEnd::Kind::ended) << "no listener holds its queue";
        } else if (listener == kOurs) {
          EXPECT_EQ(judged.kind, FarEnd::Kind::queued) << "worth waiting for";
        } else {
          EXPECT_EQ(judged, (FarEnd{FarEnd::Kind::owned, kTheirs})) << "named at once";
        }
      }
    }
  }
  // No listener at all: the port was closed under it.
  EXPECT_EQ(judge_far_end(find_socket_entry(header + queued(0), kServer, kClient),
                          find_listener_entry(header + queued(0), kServer.port, kServer.address), kOurs)
                .kind,
            FarEnd::Kind::ended);
  // Once accepted or closing, the far end's own entry decides, whatever listens.
  const std::string accepted = header + listening("0100007F:4B66", kOurs) +
                               "   1: 0100007F:4B66 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 65534 0 "
                               "7002 1 0\n"
                               "   2: 0100007F:4B66 0100007F:9C41 08 00000000:00000000 00:00000000 00000000 0 0 0 1 0\n";
  const auto listener = find_listener_entry(accepted, kServer.port, kServer.address);
  EXPECT_EQ(judge_far_end(find_socket_entry(accepted, kServer, kClient), listener, kOurs),
            (FarEnd{FarEnd::Kind::owned, kTheirs}));
  EXPECT_EQ(judge_far_end(find_socket_entry(accepted, kServer, Ipv4Endpoint{{127, 0, 0, 1}, 40001}), listener, kOurs).kind,
            FarEnd::Kind::closing);
  EXPECT_EQ(judge_far_end(std::nullopt, listener, kOurs).kind, FarEnd::Kind::unknown);
}

TEST(PeerUid, ALiveConnectionIsOurs) {
  pavo::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  pavo::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in mine{};
  size = sizeof mine;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &size), 0);
  Ipv4Endpoint server{{127, 0, 0, 1}, ntohs(address.sin_port)};
  Ipv4Endpoint client_end{{127, 0, 0, 1}, ntohs(mine.sin_port)};
  EXPECT_EQ(peer_uid(client_end, server), std::optional<uid_t>(::geteuid()));
  EXPECT_EQ(listener_uid(server.port), std::optional<uid_t>(::geteuid()));
  client.reset();

  // An IPv6 socket reaching the same listener through ::ffff:127.0.0.1 is found as well, by the
  // socket diagnostics and in the kernel's IPv6 table (where the fallback looks).
  pavo::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = address.sin_port;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  sockaddr_in6 mine6{};
  size = sizeof mine6;
  ASSERT_EQ(::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&mine6), &size), 0);
  Ipv4Endpoint v6_end{{127, 0, 0, 1}, ntohs(mine6.sin6_port)};
  EXPECT_EQ(peer_uid(v6_end, server), std::optional<uid_t>(::geteuid()));
  std::ifstream table("/proc/net/tcp6");
  std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
  EXPECT_EQ(find_socket_uid(text, v6_end, server), std::optional<uid_t>(::geteuid()));
}

// The server's end of a connection we made, by the numeric addresses a client library reports:
// IPv4 and IPv6 alike, and only while the connection stands.
TEST(PeerUid, TheServerEndOfAConnectionWeMadeIsFoundOnIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const char* loopback = family == AF_INET ? "127.0.0.1" : "::1";
    sockaddr_storage address{};
    socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    address.ss_family = static_cast<sa_family_t>(family);
    void* raw = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr)
                                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
    ASSERT_EQ(::inet_pton(family, loopback, raw), 1);
    pavo::UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 && family == AF_INET6) {
      std::cout << "[ SKIPPED ] no IPv6 loopback here\n";
      continue;
    }
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    pavo::UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    sockaddr_storage mine{};
    socklen_t mine_size = sizeof mine;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &mine_size), 0);
    auto port_of = [family](const sockaddr_storage& a) {
      return ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                     : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    };
    const int server_port = port_of(address), our_port = port_of(mine);
    // Not yet taken by the server's program: the kernel's end exists, but no program holds it.
    EXPECT_EQ(server_uid(loopback, server_port, loopback, our_port, std::chrono::milliseconds(50)), std::nullopt);
    EXPECT_EQ(server_uid(loopback, server_port, loopback, our_port + 1 == 65536 ? 1 : our_port + 1), std::nullopt);
    EXPECT_EQ(server_uid("not an address", server_port, loopback, our_port), std::nullopt);
    // Taken a moment later: the look-up waits for it.
    pavo::UniqueFd accepted;
    std::jthread accepting([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    });
    EXPECT_EQ(server_uid(loopback, server_port, loopback, our_port), std::optional<uid_t>(::geteuid()));
    accepting.join();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(server_uid(loopback, server_port, loopback, our_port), std::optional<uid_t>(::geteuid()));
  }
}

}  // namespace
}  // namespace window_shell::devtools_proxy

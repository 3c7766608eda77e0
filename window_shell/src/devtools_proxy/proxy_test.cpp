// The remote-debugging port against a scripted browser: the HTTP endpoints, the WebSocket
// handshake and frames, and the multiplexer's separation of clients from each other and
// from the shell.
#include <gtest/gtest.h>

#include <cstring>

#include "devtools_proxy/proxy_test_support.hpp"

namespace window_shell::devtools_proxy {
namespace {

using namespace testing;

std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(DebuggingPort, ServesVersionAndTargetList) {
  PortFixture port;
  std::string version = http_get(port.port(), "/json/version/");
  ASSERT_TRUE(version.starts_with("HTTP/1.1 200 OK\r\n")) << version;
  json v = json::parse(body_of(version));
  EXPECT_EQ(v["Browser"], "Chrome/1.2.3");
  EXPECT_EQ(v["Protocol-Version"], "1.3");
  EXPECT_EQ(v["webSocketDebuggerUrl"],
            "ws://127.0.0.1:" + std::to_string(port.port()) + "/devtools/browser/" + port.browser_id());
  for (const char* path : {"/json", "/json/list", "/json/list/"}) {
    json list = json::parse(body_of(http_get(port.port(), path)));
    ASSERT_EQ(list.size(), 1u) << path;  // the browser target itself is not listed
    EXPECT_EQ(list[0]["id"], "PAGE");
    EXPECT_EQ(list[0]["type"], "page");
    EXPECT_EQ(list[0]["webSocketDebuggerUrl"], "ws://127.0.0.1:" + std::to_string(port.port()) + "/devtools/page/PAGE");
  }
}

TEST(DebuggingPort, OddBrowserAnswersAreErrorsNotACrash) {
  PortFixture port;
  port.browser().odd_answers = true;
  EXPECT_TRUE(http_get(port.port(), "/json/version").starts_with("HTTP/1.1 500 ")) << "version";
  EXPECT_TRUE(http_get(port.port(), "/json/list").starts_with("HTTP/1.1 500 ")) << "list";
  port.browser().odd_answers = false;
  EXPECT_TRUE(http_get(port.port(), "/json/list").starts_with("HTTP/1.1 200 "));
}

TEST(DebuggingPort, RefusesWhatTheToolsDoNotSend) {
  PortFixture port;
  struct Case {
    const char* what;
    std::string request;
    const char* status;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port.port()) + "\r\n";
  const std::vector<Case> cases{
      {"a name that is not loopback (DNS rebinding)", "GET /json/version HTTP/1.1\r\nHost: evil.example\r\n\r\n", "403"},
      {"unknown path", "GET /json/new?about:blank HTTP/1.1\r\n" + host + "\r\n", "404"},
      {"other method", "PUT /json/version HTTP/1.1\r\n" + host + "\r\n", "405"},
      {"a body", "GET /json/version HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", "400"},
      {"malformed", "GET /json/version HTTP/1.1\nHost: x\n\n\r\n\r\n", "400"},
      {"wrong browser id", "GET /devtools/browser/nope HTTP/1.1\r\n" + host + "\r\n", "404"},
  };
  for (const Case& c : cases) {
    Socket socket(port.port());
    socket.send(c.request);
    std::string response = socket.read_all();
    EXPECT_TRUE(response.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.what << ": " << response;
  }
  std::string browser = "/devtools/browser/" + port.browser_id();
  EXPECT_TRUE(WsClient(port.port(), browser, "Origin: https://evil.example\r\n").response().starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(WsClient(port.port(), "/devtools/page/NOPE").response().starts_with("HTTP/1.1 404"));
  Socket old(port.port());
  old.send("GET " + browser + " HTTP/1.1\r\n" + host +
           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::string response = old.read_all();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 426")) << response;
  EXPECT_NE(response.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
}

TEST(DebuggingPort, HandshakeFramesPingAndClose) {
  PortFixture port;
  WsClient client(port.port(), "/devtools/browser/" + port.browser_id());
  ASSERT_TRUE(client.upgraded()) << client.response();
  EXPECT_NE(client.response().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
  client.send_frame(0x89, "hello?");
  auto pong = client.next_frame();
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "hello?");
  // A message in three fragments.
  std::string text = json{{"id", 7}, {"method", "Runtime.evaluate"}}.dump();
  client.send_frame(0x01, text.substr(0, 5));
  client.send_frame(0x00, text.substr(5, 5));
  client.send_frame(0x80, text.substr(10));
  EXPECT_EQ(client.answer_to(7)["result"]["result"]["value"], "B1");
  client.send_frame(0x88, close_payload(1000, "done"));
  auto close = client.next_frame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, close_payload(1000));
  client.socket().read_all(2000);
  EXPECT_TRUE(client.socket().eof());
}

TEST(DebuggingPort, ABrokenFrameClosesWithProtocolError) {
  PortFixture port;
  WsClient client(port.port(), "/devtools/browser/" + port.browser_id());
  ASSERT_TRUE(client.upgraded());
  client.send_raw(std::string("\x81\x02hi", 4));  // not masked
  auto close = client.next_frame();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, close_payload(kCloseProtocolError));
  client.socket().read_all(2000);
  EXPECT_TRUE(client.socket().eof());
}

// The browser's pipe breaks on a message of 100 MB, and with it the app: a client's command
// above 32 MB is refused when its length is announced, with a close that says why, and nothing
// of it reaches the browser.
TEST(DebuggingPort, OversizedCommandsAreRefusedWithWords) {
  PortFixture port;
  for (std::uint64_t size : {std::uint64_t{200} * 1024 * 1024, std::uint64_t{kMaxMessage} + 1}) {
    WsClient client(port.port(), "/devtools/browser/" + port.browser_id());
    ASSERT_TRUE(client.upgraded());
    std::string header = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((size >> shift) & 0xFF));
    header.append("\x01\x02\x03\x04", 4);
    client.send_raw(header + std::string(4096, 'x'));
    auto close = client.next_frame();
    EXPECT_EQ(close.opcode, 8);
    EXPECT_EQ(close.payload, close_payload(kCloseTooBig, "A message may be at most 32 MB"));
    client.socket().read_all(2000);
    EXPECT_TRUE(client.socket().eof());
  }
  for (const json& message : port.browser().received()) EXPECT_NE(message.value("method", ""), "Runtime.evaluate");
  // The port goes on serving.
  WsClient after(port.port(), "/devtools/browser/" + port.browser_id());
  ASSERT_TRUE(after.upgraded());
  after.send({{"id", 1}, {"method", "Runtime.evaluate"}});
  EXPECT_TRUE(after.answer_to(1)["result"]["result"]["value"].is_string());
}

TEST(DebuggingPort, ClientsHaveTheirOwnIdsSessionsAndEvents) {
  PortFixture port;
  WsClient a(port.port(), "/devtools/browser/" + port.browser_id());
  WsClient b(port.port(), "/devtools/browser/" + port.browser_id());
  ASSERT_TRUE(a.upgraded() && b.upgraded());
  // The same id from both: each gets its own answer, run in its own browser session, and the
  // event of that session comes without a session id, as on a connection of its own.
  a.send({{"id", 1}, {"method", "Runtime.evaluate"}});
  b.send({{"id", 1}, {"method", "Runtime.evaluate"}});
  std::vector<json> a_events, b_events;
  json a1 = a.answer_to(1, &a_events), b1 = b.answer_to(1, &b_events);
  EXPECT_EQ(a1, json({{"id", 1}, {"result", {{"result", {{"type", "string"}, {"value", "B1"}}}}}}));
  EXPECT_EQ(b1["result"]["result"]["value"], "B2");
  ASSERT_EQ(a_events.size(), 1u);
  EXPECT_EQ(a_events[0], json({{"method", "Runtime.consoleAPICalled"}, {"params", {{"ran", "B1"}}}}));
  ASSERT_EQ(b_events.size(), 1u);
  EXPECT_EQ(b_events[0]["params"]["ran"], "B2");

  // A's auto-attached session is A's to use, not B's.
  a.send({{"id", 2}, {"method", "Target.setAutoAttach"}, {"params", {{"autoAttach", true}, {"flatten", true}}}});
  std::vector<json> attached;
  EXPECT_TRUE(a.answer_to(2, &attached).contains("result"));
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0]["params"]["sessionId"], "C1");
  a.send({{"id", 3}, {"method", "Runtime.evaluate"}, {"sessionId", "C1"}});
  std::vector<json> child_events;
  json a3 = a.answer_to(3, &child_events);
  EXPECT_EQ(a3["sessionId"], "C1");
  EXPECT_EQ(a3["result"]["result"]["value"], "C1");
  ASSERT_EQ(child_events.size(), 1u);
  EXPECT_EQ(child_events[0]["sessionId"], "C1");
  b.send({{"id", 3}, {"method", "Runtime.evaluate"}, {"sessionId", "C1"}});
  EXPECT_EQ(b.answer_to(3)["error"]["code"], -32001);
  // Nor may a client use the shell's session.
  b.send({{"id", 4}, {"method", "Runtime.evaluate"}, {"sessionId", "SHELL"}});
  EXPECT_EQ(b.answer_to(4)["error"]["code"], -32001);
  // Malformed messages get the protocol's errors.
  b.send_frame(0x81, "not json");
  EXPECT_EQ(b.next()["error"]["code"], -32700);
  b.send({{"id", "x"}, {"method", "Runtime.evaluate"}});
  EXPECT_EQ(b.next()["error"]["code"], -32600);

  // The shell's own traffic goes on beside them and is seen by neither.
  json shell = port.shell_send("Runtime.evaluate", "SHELL");
  EXPECT_EQ(shell["result"]["result"]["value"], "SHELL");
  EXPECT_TRUE(a.next(300).is_null());
  EXPECT_TRUE(b.next(300).is_null());
  std::vector<json> seen = port.shell_events();
  ASSERT_EQ(seen.size(), 1u) << json(seen).dump();  // the shell's event only, none of the clients'
  EXPECT_EQ(seen[0]["sessionId"], "SHELL");
}

TEST(DebuggingPort, CommandsNestedTooDeeplyAreRefusedAndThePortGoesOn) {
  PortFixture port;
  WsClient client(port.port(), "/devtools/browser/" + port.browser_id());
  ASSERT_TRUE(client.upgraded());
  const std::string refusal = "Message must not be nested more than 128 levels deep";
  struct Case {
    std::size_t levels;
    char open, close;
  };
  int id = 0;
  for (const Case& c : {Case{100000, '[', ']'}, Case{1000000, '[', ']'}, Case{128, '[', ']'}, Case{200000, '{', '}'}}) {
    ++id;
    std::string inner = c.open == '[' ? std::string(c.levels, '[') + std::string(c.levels, ']') : std::string();
    if (c.open == '{') {
      for (std::size_t i = 0; i < c.levels; ++i) inner += "{\"a\":";
      inner += "1" + std::string(c.levels, '}');
    }
    // "params" is level 1 and "x" level 2: the deepest array here is level levels + 1.
    client.send_frame(0x81, R"({"id":)" + std::to_string(id) + R"(,"method":"Browser.getVersion","params":{"x":)" + inner + "}}");
    json answer = client.answer_to(id);
    ASSERT_FALSE(answer.is_null()) << c.levels << " levels: no answer";
    EXPECT_EQ(answer, json({{"id", id}, {"error", {{"code", -32600}, {"message", refusal}}}})) << c.levels;
  }
  // Up to the limit the command goes through as sent.
  std::string deepest = std::string(127, '[') + std::string(127, ']');  // level 128 inside
  client.send_frame(0x81, R"({"id":9,"method":"Runtime.evaluate","params":{"x":)" + deepest + "}}");
  EXPECT_EQ(client.answer_to(9)["result"]["result"]["value"], "B1");
  bool seen = false;
  for (const json& message : port.browser().received()) {
    if (message["method"] == "Browser.getVersion") ADD_FAILURE() << "a refused command reached the browser";
    if (message["method"] == "Runtime.evaluate") seen = message["params"]["x"] == json::parse(deepest);
  }
  EXPECT_TRUE(seen);
  // The same connection and the port still answer.
  client.send({{"id", 10}, {"method", "Browser.getVersion"}});
  EXPECT_TRUE(client.answer_to(10).contains("result"));
  EXPECT_TRUE(http_get(port.port(), "/json/version").starts_with("HTTP/1.1 200 OK\r\n"));
}

std::size_t version_requests(FakeBrowser& browser) {
  std::size_t n = 0;
  for (const json& message : browser.received()) n += message["method"] == "Browser.getVersion";
  return n;
}

TEST(DebuggingPort, OwnersAreLookedUpLiveAndAClientWithoutOneIsRefusedUnread) {
  PortFixture port;
  const std::string request = "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // An IPv6 socket of ours that reaches the port through an IPv4-mapped address: its owner is
  // found in the other table.
  {
    pavo::UniqueFd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port.port());
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    ASSERT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::send(v6.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(v6.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  }
  ASSERT_EQ(version_requests(port.browser()), 1u);
  // A client that has reset its connection before the port takes it has no far end whose owner
  // could be found any more: the request it left is not read.
  auto release = std::make_shared<std::promise<void>>();
  auto blocked = std::make_shared<std::promise<void>>();
  asio::post(port.io(), [release, blocked] {
    blocked->set_value();
    release->get_future().wait();
  });
  blocked->get_future().wait();
  {
    pavo::UniqueFd gone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(gone.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(gone.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    linger now{1, 0};
    ::setsockopt(gone.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  release->set_value();
  // Connections are taken in order: once a later one is answered, the gone one was dealt with.
  EXPECT_TRUE(http_get(port.port(), "/json/version").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(version_requests(port.browser()), 2u) << "the request of a client without an owner was read";
}

TEST(DebuggingPort, PageEndpointTalksToThatTarget) {
  PortFixture port;
  WsClient page(port.port(), "/devtools/page/PAGE");
  ASSERT_TRUE(page.upgraded()) << page.response();
  page.send({{"id", 1}, {"method", "Runtime.evaluate"}});
  json answer = page.answer_to(1);
  EXPECT_EQ(answer["result"]["result"]["value"], "P1");
  EXPECT_FALSE(answer.contains("sessionId"));
}

TEST(DebuggingPort, ALeavingClientIsDetached) {
  PortFixture port;
  {
    WsClient a(port.port(), "/devtools/browser/" + port.browser_id());
    ASSERT_TRUE(a.upgraded());
    a.send({{"id", 1}, {"method", "Runtime.evaluate"}});
    a.answer_to(1);
  }
  for (int i = 0; i < 100; ++i) {
    for (const json& message : port.browser().received())
      if (message["method"] == "Target.detachFromTarget" && message["params"]["sessionId"] == "B1") {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(port.shell_events().empty());  // the browser's notice stayed with the port
        return;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the client's browser session was not detached";
}

}  // namespace
}  // namespace window_shell::devtools_proxy

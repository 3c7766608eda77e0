// The debugging port of the real application (the browser, the shell and its window): a command
// nested far too deeply is refused with an error, and the port and the window go on.
#include <gtest/gtest.h>

#include <future>

#include "devtools_proxy/proxy_test_support.hpp"
#include "test_support.hpp"

namespace window_shell::devtools_proxy {
namespace {

using namespace testing;
using window_shell::testing::ContextFixture;
using window_shell::testing::TempDir;

// Binding port 0 lets the kernel choose; the listener closes on return, freeing the port for the
// app, and 0 reports a failure.
std::uint16_t free_port() {
  std::string warning;
  auto listener = listen_on_debugging_port(0, warning);
  if (!listener || !*listener) return 0;
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname((*listener)->get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// The body after the blank line; empty when the header is incomplete.
std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(AppDebuggingPort, ADeeplyNestedCommandIsRefusedAndThePortStillAnswers) {
  TempDir dir;
  window_shell::testing::ensure_display();
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  ::setenv("PAVO_REMOTE_DEBUGGING_PORT", std::to_string(port).c_str(), 1);
  ContextFixture fixture;
  fixture.add("/index.html", window_shell::testing::page_running("await invoke('hold'); result = 'held';"));
  auto opened = std::make_shared<std::promise<void>>();
  std::vector<Responder> held;
  std::mutex mutex;
  auto app = Builder()
                 .user_data_dir(dir.path() / "p")
                 .invoke_handler([&](Invoke& request) {
                   // "hold" is left unanswered, so the page keeps waiting while the test runs; its
                   // call also shows that the window opened.
                   if (request.command == "hold") {
                     std::lock_guard lock(mutex);
                     held.push_back(request.responder);
                     opened->set_value();
                   } else {
                     request.responder.resolve(nullptr);
                   }
                   return true;
                 })
                 .build(fixture.make({{"hold", {window_shell::testing::main_grant()}},
                                      {"report", {window_shell::testing::main_grant()}}}));
  ::unsetenv("PAVO_REMOTE_DEBUGGING_PORT");
  ASSERT_TRUE(app) << app.error();
  std::thread loop([&] { app->run(); });
  // The destructor exits the app and joins its thread even when an ASSERT returns early.
  struct Stop {
    App& app;
    std::thread& loop;
    ~Stop() {
      app.exit();
      loop.join();
    }
  } stop{*app, loop};
  ASSERT_EQ(opened->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the window did not open";

  json version = json::parse(body_of(http_get(port, "/json/version")), nullptr, false);
  ASSERT_TRUE(version.is_object() && version.contains("webSocketDebuggerUrl")) << version;
  std::string url = version["webSocketDebuggerUrl"];
  // The WebSocket path is the URL from "/devtools/" on.
  WsClient client(port, url.substr(url.find("/devtools/")));
  ASSERT_TRUE(client.upgraded()) << client.response();
  int id = 0;
  // Two depths, about 200 KB and 2 MB of brackets, under ids 1 and 2; both must get the same
  // -32600 refusal.
  for (std::size_t levels : {100000u, 1000000u}) {
    ++id;
    client.send_frame(0x81, R"({"id":)" + std::to_string(id) + R"(,"method":"Browser.getVersion","params":{"x":)" +
                                std::string(levels, '[') + std::string(levels, ']') + "}}");
    EXPECT_EQ(client.answer_to(id),
              json({{"id", id},
                    {"error", {{"code", -32600}, {"message", "Message must not be nested more than 128 levels deep"}}}}))
        << levels << " levels";
  }
  // A plain command on the same connection, answered after the refusals, shows the connection
  // still works.
  client.send({{"id", 3}, {"method", "Browser.getVersion"}});
  EXPECT_TRUE(client.answer_to(3)["result"].contains("product"));
  EXPECT_TRUE(http_get(port, "/json/version").starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace window_shell::devtools_proxy

// The shell with the real browser: the page served from the embedded assets, commands and
// their answers, and the access list as the page meets it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;

std::string all_bytes() {
  std::string bytes;
  for (int round = 0; round < 40; ++round)
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>((b * 7 + round) & 0xff));
  return bytes;
}

TEST(AppTest, ServesAssetsAndCarriesCommandsUnderTheAccessList) {
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/index.html", page_running(R"js(
    const blob = await fetch('/data/blob.bin');
    const bytes = Array.from(new Uint8Array(await blob.arrayBuffer()));
    const css = await fetch('/assets/style.css');
    const missing = await fetch('/assets/missing.js');
    result = {
      origin: location.origin,
      bytes,
      blobType: blob.headers.get('content-type'),
      cssType: css.headers.get('content-type'),
      cssText: await css.text(),
      missing: missing.status,
      echo: await settle(invoke('echo', { text: 'héllo', n: [1, 2, { k: null }] })),
      fails: await settle(invoke('fails')),
      noArgs: await settle(invoke('echo')),
      unknown: await settle(invoke('no_such_command')),
      known_unhandled: await settle(invoke('listed_but_unhandled')),
      other_window: await settle(invoke('oauth_only')),
      parallel: await Promise.all([1, 2, 3].map((n) => invoke('echo', { n }))),
      sandboxed: await new Promise((resolve) => {
        // A frame with an opaque origin is not one of the application's pages.
        window.addEventListener('message', (event) => resolve(event.data), { once: true });
        const frame = document.createElement('iframe');
        frame.sandbox = 'allow-scripts';
        // The frame tries the raw binding itself, answers included, whether or not the shell's
        // script runs in it.
        frame.srcdoc = `<script>
          const post = window.__pavoShellPost;
          if (typeof post !== 'function') parent.postMessage({ absent: true }, '*');
          else {
            window.__PAVO_SHELL_SETTLE__ = (id, ok, value) => parent.postMessage(ok ? { ok: value } : { err: value }, '*');
            post(JSON.stringify({ id: 1, cmd: 'echo', args: { from: 'frame' }, options: null }));
          }
        <\/script>`;
        document.body.appendChild(frame);
      }),
    };
  )js"));
  fixture.add("/data/blob.bin", all_bytes());
  fixture.add("/assets/style.css", "body { color: #123; }\n");
  auto context = fixture.make({
      {"report", {main_grant()}},
      {"echo", {main_grant()}},
      {"fails", {main_grant()}},
      {"listed_but_unhandled", {main_grant()}},
      {"oauth_only", {Grant{{"google-oauth"}, {}, std::nullopt, true}}},
  });
  Session session(dir.path() / "profile");
  std::atomic<int> echoes_from_frame = 0;
  json report = session.run(std::move(context), {}, [&echoes_from_frame](Invoke& request) {
    if (request.command == "echo") {
      if (request.args.value("from", "") == "frame") ++echoes_from_frame;
      EXPECT_EQ(request.window_label, "main");
      nlohmann::ordered_json value = request.args;
      std::thread([responder = request.responder, value] { responder.resolve(value); }).detach();
      return true;
    }
    if (request.command == "fails") {
      request.responder.reject("the body failed: 42");
      return true;
    }
    return false;
  });
  ASSERT_TRUE(report.is_object()) << report.dump();
  ASSERT_FALSE(report.contains("thrown")) << report["thrown"];
  EXPECT_EQ(report["origin"], "http://pavo.localhost");

  std::string expected = all_bytes();
  std::string served;
  for (const auto& b : report["bytes"]) served.push_back(static_cast<char>(b.get<int>()));
  EXPECT_EQ(served, expected);
  EXPECT_EQ(report["blobType"], "application/octet-stream");
  EXPECT_EQ(report["cssType"], "text/css; charset=utf-8");
  EXPECT_EQ(report["cssText"], "body { color: #123; }\n");
  EXPECT_EQ(report["missing"], 404);

  EXPECT_EQ(report["echo"], json({{"ok", {{"text", "héllo"}, {"n", {1, 2, {{"k", nullptr}}}}}}}));
  EXPECT_EQ(report["fails"], json({{"err", "the body failed: 42"}}));
  EXPECT_EQ(report["noArgs"], json({{"ok", json::object()}}));
  EXPECT_EQ(report["unknown"],
            json({{"err", "Command \"no_such_command\" is not allowed by the application's access list"}}));
  EXPECT_EQ(report["known_unhandled"],
            json({{"err", "Command \"listed_but_unhandled\" is not available in this application"}}));
  EXPECT_EQ(report["other_window"], json({{"err", "Command \"oauth_only\" is not allowed for the window \"main\""}}));
  EXPECT_EQ(report["parallel"], json::parse(R"([{"n":1},{"n":2},{"n":3}])"));
  // Such a frame either has no binding at all (the browser runs it in a process of its own) or
  // is refused; either way its command never reaches the application.
  EXPECT_THAT(report["sandboxed"],
              ::testing::AnyOf(json({{"absent", true}}),
                               json({{"err", "Command \"echo\" is not allowed for pages outside the application"}})));
  EXPECT_EQ(echoes_from_frame, 0);
  EXPECT_EQ(session.status(), 0);
}

}  // namespace
}  // namespace window_shell

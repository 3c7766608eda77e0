// What one page command costs from the page's side: invoke → access list → handler → answer
// → promise settled. Prints median and p99 over N calls, answered on the event loop and from
// a worker thread.
//
//   xvfb-run -a build/window_shell/window_shell_invoke_bench [calls]
//
// With "large" it measures instead how the shell's other work fares while one page message of
// almost 32 MB is on its way: the large command's round trip, and the page's requests for app
// files sent after it (how many were answered before it, and the slowest).
//
//   xvfb-run -a build/window_shell/window_shell_invoke_bench large [megabytes]
#include <cstdio>
#include <cstdlib>

#include "pavo/runtime.hpp"
#include "test_support.hpp"

using namespace window_shell;
using namespace window_shell::testing;
using nlohmann::json;

namespace {

int large_message(int megabytes) {
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/frame.html", "<!doctype html><title>frame</title>");
  fixture.add("/index.html", page_running(R"js(
    const text = 'x'.repeat()js" + std::to_string(megabytes) + R"js( * 1024 * 1024 - 200);
    const file = (i) => fetch('/frame.html?' + i, { cache: 'no-store' });
    for (let i = 0; i < 20; i++) await file(i);
    const small = [];
    let largeDone = false;
    let largeSentAt = 0;
    // The page asks for app files again and again while its large command is on its way.
    const fileLoop = (async () => {
      while (largeDone === false) {
        const s0 = performance.now();
        const sentAfter = largeSentAt > 0;
        await file(small.length);
        if (sentAfter) small.push({ ms: performance.now() - s0, beforeLarge: largeDone === false });
      }
    })();
    await file(-1);
    const t0 = performance.now();
    const large = invoke('size', { text }).then((n) => { largeDone = performance.now() - t0; return n; });
    largeSentAt = performance.now() - t0;
    await fileLoop;
    result = { size: await large, largeMs: largeDone, sendMs: largeSentAt, small };
  )js"));
  auto context = fixture.make({{"report", {main_grant()}}, {"echo", {main_grant()}}, {"size", {main_grant()}}});
  Session session(dir.path() / "profile");
  json report = session.run(std::move(context), {}, echo_or_size);
  if (!report.is_object() || !report.contains("small")) {
    std::fprintf(stderr, "benchmark failed: %s\n", report.dump().substr(0, 400).c_str());
    return 1;
  }
  double slowest = 0;
  int before = 0;
  for (const auto& s : report["small"]) {
    slowest = std::max(slowest, s["ms"].get<double>());
    if (s["beforeLarge"].get<bool>()) ++before;
  }
  std::printf("large command of %d MB: round trip %.0f ms (%.0f ms of it in the page before it was sent); "
              "%zu requests for app files sent meanwhile, %d answered before it, slowest %.1f ms\n",
              megabytes, report["largeMs"].get<double>(), report["sendMs"].get<double>(), report["small"].size(), before,
              slowest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "large") return large_message(argc > 2 ? std::atoi(argv[2]) : 30);
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  TempDir dir;
  ContextFixture fixture;
  fixture.add("/index.html", page_running(R"js(
    const n = )js" + std::to_string(calls) + R"js(;
    const measure = async (cmd) => {
      for (let i = 0; i < 50; i++) await invoke(cmd, { i });
      const out = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await invoke(cmd, { i, text: 'a mail subject line' });
        out.push(performance.now() - t0);
      }
      return out;
    };
    result = { loop: await measure('echo'), worker: await measure('echo_task') };
  )js"));
  auto context = fixture.make({{"report", {main_grant()}}, {"echo", {main_grant()}}, {"echo_task", {main_grant()}}});
  Session session(dir.path() / "profile");
  json report = session.run(std::move(context), {}, [](Invoke& request) {
    if (echo_or_size(request)) return true;
    if (request.command == "echo_task") {
      asio::post(pavo::runtime::workers(), [responder = request.responder, args = request.args] {
        responder.resolve(args);
      });
      return true;
    }
    return false;
  });
  if (!report.is_object() || !report.contains("loop")) {
    std::fprintf(stderr, "benchmark failed: %s\n", report.dump().c_str());
    return 1;
  }
  for (const char* kind : {"loop", "worker"}) {
    std::vector<double> times = report[kind].get<std::vector<double>>();
    std::sort(times.begin(), times.end());
    auto at = [&](double p) {
      std::size_t i = static_cast<std::size_t>(std::ceil(p / 100.0 * times.size()));
      return times[std::min(times.size() - 1, i == 0 ? 0 : i - 1)];
    };
    std::printf("invoke round trip, answered %s, %zu calls: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                std::string(kind) == "loop" ? "on the event loop" : "from a worker thread", times.size(), at(50),
                at(99), times.back());
  }
  return 0;
}

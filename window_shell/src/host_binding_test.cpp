// Malformed messages from the page in the real window: each one that carries an id is refused,
// none ends the shell, and the shell answers the next command as before.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;

// The page script below fills `result`, and `session.run` hands it back as `report`; `settle`
// turns each command's outcome into an object with `ok` or `err`, which is what the expectations
// compare. The messages posted without a usable id are fired and never awaited, since nothing can
// come back for them.
TEST(HostBindingTest, MalformedMessagesAreRefusedAndTheShellGoesOn) {
  TempDir dir;
  ContextFixture fixture;
  // `rewritten` swaps the binding for one call so that `invoke` builds its normal text and the
  // rewrite alters it on the way out, and `finally` restores the real binding so later commands go
  // unchanged. `deep` nests 300000 arrays, far past the 128 levels the shell accepts.
  fixture.add("/index.html", page_running(R"js(
    const post = window.__pavoShellPost;
    // Sends one command with its text rewritten on the way, and waits for its answer.
    const rewritten = async (rewrite, args) => {
      window.__pavoShellPost = (text) => post(rewrite(text));
      try { return await settle(invoke('gui_api_base', args)); } finally { window.__pavoShellPost = post; }
    };
    const withArgs = (text) => (t) => t.replace('"args":{}', '"args":' + text);
    const deep = '['.repeat(300000) + ']'.repeat(300000);
    // Messages that nobody can answer: no id, or not JSON at all.
    for (const text of ['{"cmd":5}', '{"id":"x","cmd":{}}', deep, '{"id":99999,"cmd":"gui_api_base","args":' + deep + '}',
                        '{"id":99998,"cmd":null}', '\ud800', '{"id":', ''])
      post(text);
    // A frame has no binding to send with (the shell would not hear it either), and whatever it
    // tries cannot take the shell down.
    const frameSent = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data), { once: true }));
    const frame = document.createElement('iframe');
    frame.src = 'data:text/html,' + encodeURIComponent(
      '<script>const had = typeof window.__pavoShellPost + " " + typeof window.__PAVO_SHELL__;' +
      'try { window.__pavoShellPost(JSON.stringify({id: 1, cmd: 5})); } catch (e) {}' +
      'try { window.__pavoShellPost(JSON.stringify({id: 2, cmd: "gui_api_base", args: {a: "\\ud800"}})); } catch (e) {}' +
      'setTimeout(() => parent.postMessage("sent with " + had, "*"), 300);<\/script>');
    document.body.appendChild(frame);
    result = {
      frame: await frameSent,
      cmdNumber: await rewritten((t) => t.replace('"cmd":"gui_api_base"', '"cmd":5')),
      cmdNull: await rewritten((t) => t.replace('"cmd":"gui_api_base"', '"cmd":null')),
      cmdObject: await rewritten((t) => t.replace('"cmd":"gui_api_base"', '"cmd":{"a":[1]}')),
      deepArrays: await rewritten(withArgs(deep)),
      deepObjects: await rewritten(withArgs('{"a":'.repeat(200000) + '1' + '}'.repeat(200000))),
      loneSurrogate: await settle(invoke('gui_api_base', { a: '\ud800' })),
      rawLoneSurrogate: await rewritten(withArgs('{"a":"\udc00"}')),
      after: await settle(invoke('gui_api_base')),
    };
  )js"));
  auto context = fixture.make({{"report", {main_grant()}}, {"gui_api_base", {main_grant()}}});
  Session session(dir.path() / "profile");
  // The handler answers only `gui_api_base` and returns false for any other command name; its
  // fixed URL is what `after` must get back.
  json report = session.run(std::move(context), {}, [](Invoke& request) {
    if (request.command != "gui_api_base") return false;
    request.responder.resolve("http://127.0.0.1:9854");
    return true;
  });
  ASSERT_TRUE(report.is_object()) << report.dump();
  ASSERT_FALSE(report.contains("thrown")) << report["thrown"];
  // The data-URL frame sees neither the binding nor `__PAVO_SHELL__`, so both `typeof` checks
  // print "undefined", and its two calls throw inside their `try` blocks.
  EXPECT_EQ(report["frame"], "sent with undefined undefined");
  const json no_name = {{"err", "The page sent a command without a name"}};
  // A number, null or an object in `cmd` all get the same refusal, so only a string counts as a
  // command name.
  EXPECT_EQ(report["cmdNumber"], no_name);
  EXPECT_EQ(report["cmdNull"], no_name);
  EXPECT_EQ(report["cmdObject"], no_name);
  // Arrays (300000 levels) and objects (200000 levels) are refused with the same words once they
  // pass 128 levels.
  const json too_deep = {{"err", "Command \"gui_api_base\" has arguments nested too deeply (more than 128 levels)"}};
  EXPECT_EQ(report["deepArrays"], too_deep);
  EXPECT_EQ(report["deepObjects"], too_deep);
  const json not_unicode = {{"err", "Command \"gui_api_base\" was sent with text that is not valid Unicode"}};
  EXPECT_EQ(report["loneSurrogate"], not_unicode);
  EXPECT_EQ(report["rawLoneSurrogate"], not_unicode);
  EXPECT_EQ(report["after"], json({{"ok", "http://127.0.0.1:9854"}}));
  // Exit status 0 shows that none of the messages above ended the shell.
  EXPECT_EQ(session.status(), 0);
}

// The browser's pipe carries at most 100 MB in one message, and a larger one ends it (and with
// it the app). Messages above 32 MB are refused with words before they are sent, answers above
// it are refused instead of being sent, and a refusal repeats only the start of what was sent.
TEST(HostBindingTest, OversizedMessagesAreRefusedWithWordsAndTheAppGoesOn) {
  TempDir dir;
  ContextFixture fixture;
  // `huge` is 110e6 one-byte characters, and 110000000 / 1048576 ≈ 104.9, which the refusals round
  // to "105 MB". In `escaped`, 6e6 characters of six bytes each make 36000000 bytes, about 34.3
  // MiB, shown as "34 MB".
  fixture.add("/index.html", page_running(R"js(
    const huge = 'x'.repeat(110e6);
    let direct;
    try { window.__pavoShellPost(JSON.stringify({ id: 1, cmd: 'gui_api_base', args: { huge } })); direct = 'sent'; }
    catch (e) { direct = String(e); }
    result = {
      name: await settle(invoke(huge)),
      args: await settle(invoke('gui_api_base', { huge })),
      // Few characters, but each one is six bytes on the way.
      escaped: await settle(invoke('gui_api_base', { text: 'é'.repeat(6e6) })),
      direct,
      answer: await settle(invoke('big_answer')),
      after: await settle(invoke('gui_api_base')),
    };
  )js"));
  auto context = fixture.make(
      {{"report", {main_grant()}}, {"gui_api_base", {main_grant()}}, {"big_answer", {main_grant()}}});
  Session session(dir.path() / "profile");
  json report = session.run(std::move(context), {}, [](Invoke& request) {
    if (request.command == "gui_api_base") {
      request.responder.resolve("http://127.0.0.1:9854");
      return true;
    }
    if (request.command == "big_answer") {
      // 40 * 1024 * 1024 = 41943040 characters, above the 32 MiB that may go to the page.
      request.responder.resolve(std::string(40u * 1024 * 1024, 'a'));
      return true;
    }
    return false;
  });
  // If the pipe had ended, `report` would not be an object, and its dump is cut to 300 characters
  // so it cannot swamp the failure output.
  ASSERT_TRUE(report.is_object()) << "the app ended: " << report.dump().substr(0, 300);
  ASSERT_FALSE(report.contains("thrown")) << report["thrown"];
  // The command name is 110e6 characters long, and the refusal repeats only its first 40 followed
  // by an ellipsis (U+2026).
  EXPECT_EQ(report["name"], json({{"err", "Command \"" + std::string(40, 'x') +
                                              "\u2026\" was not sent: its message of 105 MB is larger than the 32 MB "
                                              "that can be sent to the shell"}}));
  EXPECT_EQ(report["args"], json({{"err", "Command \"gui_api_base\" was not sent: its message of 105 MB is larger "
                                              "than the 32 MB that can be sent to the shell"}}));
  EXPECT_EQ(report["escaped"], json({{"err", "Command \"gui_api_base\" was not sent: its message of 34 MB is larger "
                                                 "than the 32 MB that can be sent to the shell"}}));
  // Calling the binding directly throws a RangeError at once instead of settling a promise, so
  // `direct` holds the error's text.
  EXPECT_EQ(report["direct"], "RangeError: A message of 105 MB is larger than the 32 MB that can be sent to the shell");
  // 41943042 is the 41943040 characters plus the two quotes of the JSON string, and 33554432 is 32
  // * 1024 * 1024.
  EXPECT_EQ(report["answer"], json({{"err", "The answer of 41943042 bytes is larger than the 33554432 bytes that can "
                                                "be sent to the page"}}));
  EXPECT_EQ(report["after"], json({{"ok", "http://127.0.0.1:9854"}}));
  EXPECT_EQ(session.status(), 0);
}

// A page message of almost 32 MB is read off the event loop: while it is, the shell goes on
// serving the page's requests for app files, and the commands sent after it still come after it.
TEST(HostBindingTest, ALargeMessageDoesNotHoldUpTheShellsOtherWork) {
  TempDir dir;
  ContextFixture fixture;
  // Each fetch adds `?i` and uses no-store, so every one of them reaches the shell as a new
  // request for this small file.
  fixture.add("/frame.html", "<!doctype html><title>frame</title>");
  // The 31 MiB text stays just under the 32 MB limit, so it is sent and read. `sentAfterLarge`
  // records whether a fetch started after the large command was sent.
  fixture.add("/index.html", page_running(R"js(
    const settled = [];
    let largeSent = false;
    let largeDone = false;
    // The page asks the shell for app files again and again until the large command is answered.
    const fetchLoop = (async () => {
      for (let i = 0; !largeDone; i++) {
        const sentAfterLarge = largeSent;
        await fetch('/frame.html?' + i, { cache: 'no-store' });
        settled.push({ who: 'fetch', sentAfterLarge });
      }
    })();
    await fetch('/frame.html', { cache: 'no-store' });
    const text = 'x'.repeat(31 * 1024 * 1024);
    largeSent = true;
    const large = invoke('size', { text }).then((n) => { settled.push({ who: 'large' }); largeDone = true; return n; });
    const next = invoke('echo', { after: true }).then((v) => { settled.push({ who: 'page' }); return v; });
    result = { size: await large, next: await next, settled: (await fetchLoop, settled) };
  )js"));
  auto context = fixture.make({{"report", {main_grant()}}, {"echo", {main_grant()}}, {"size", {main_grant()}}});
  Session session(dir.path() / "profile");
  json report = session.run(std::move(context), {}, echo_or_size);
  ASSERT_TRUE(report.is_object()) << report.dump().substr(0, 300);
  ASSERT_FALSE(report.contains("thrown")) << report["thrown"];
  // The `size` command's answer equals the length of the text it was given.
  EXPECT_EQ(report["size"], 31 * 1024 * 1024);
  EXPECT_EQ(report["next"], json({{"after", true}}));
  // `settled` lists events in the order they finished, so a fetch counts only if it started after
  // the large command was sent and finished before that command was answered.
  int fetched_before_large = 0;
  int large_at = -1;
  int page_at = -1;
  const json& settled = report["settled"];
  for (int i = 0; i < static_cast<int>(settled.size()); ++i) {
    const std::string who = settled[i]["who"];
    if (who == "large") large_at = i;
    if (who == "page") page_at = i;
    if (who == "fetch" && large_at < 0 && settled[i]["sentAfterLarge"] == true) ++fetched_before_large;
  }
  // A count above zero shows the event loop kept serving app files while the large message was
  // being read.
  EXPECT_GT(fetched_before_large, 0) << "the app's requests waited for the large command: " << settled.dump();
  // `echo` was sent after `size` from the same context, so its answer must come later; the lane of
  // that context holds it behind the large message.
  EXPECT_GT(page_at, large_at) << "the page's own next command overtook its large one";
  EXPECT_EQ(session.status(), 0);
}

}  // namespace
}  // namespace window_shell

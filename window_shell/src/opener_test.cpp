// The opener plug-in in the real window: files inside and outside the downloads folder, the
// folder fallback of "reveal", and the link-click script.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace window_shell {
namespace {

using nlohmann::json;
using namespace window_shell::testing;
namespace fs = std::filesystem;

// A folder with downloads, a file outside them and an opener that writes down what it opens.
struct OpenerFixture {
  TempDir dir;
  fs::path downloads = dir.path() / "home" / "Downloads";
  fs::path log = dir.path() / "opened.log";

  OpenerFixture() {
    fs::create_directories(downloads / "sub");
    fs::create_directories(dir.path() / "outside");
    std::ofstream(downloads / "a.pdf") << "pdf";
    std::ofstream(downloads / "sub" / "b.txt") << "b";
    std::ofstream(dir.path() / "outside" / "c.txt") << "c";
    fs::path opener = dir.path() / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    ::setenv("PAVO_OPENER", opener.c_str(), 1);
    ::setenv("PAVO_GDBUS", "/bin/false", 1);  // no file manager: reveal falls back to the folder
    ::setenv("XDG_DOWNLOAD_DIR", downloads.c_str(), 1);
  }
  ~OpenerFixture() {
    ::unsetenv("PAVO_OPENER");
    ::unsetenv("PAVO_GDBUS");
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }

  // What the opener was given, sorted, once `count` lines are there (or after a long wait).
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
      lines.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string js(const fs::path& p) const { return json(p.string()).dump(); }
};

std::vector<std::unique_ptr<Plugin>> opener_only() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(opener_plugin());
  return plugins;
}

TEST(OpenerTest, OpensAndRevealsOnlyInsideTheDownloadsScope) {
  OpenerFixture f;
  ContextFixture fixture;
  fs::path outside = f.dir.path() / "outside" / "c.txt";
  fixture.add("/index.html", page_running(
      "const open = (path) => settle(invoke('plugin:opener|open_path', { path }));\n"
      "result = {\n"
      "  inside: await open(" + f.js(f.downloads / "a.pdf") + "),\n"
      "  below: await open(" + f.js(f.downloads / "sub" / "b.txt") + "),\n"
      "  outside: await open(" + f.js(outside) + "),\n"
      "  dotdot: await open(" + f.js(f.downloads.string() + "/../../outside/c.txt") + "),\n"
      "  folder: await open(" + f.js(f.downloads) + "),\n"
      "  relative: await open('Downloads/a.pdf'),\n"
      "  missing: await open(" + f.js(f.downloads / "gone.txt") + "),\n"
      "  noPath: await settle(invoke('plugin:opener|open_path', {})),\n"
      "  nul: await open(" + f.js(f.downloads.string() + std::string("/..\0", 4)) + "),\n"
      "  link: await open(" + f.js(f.downloads / "link") + "),\n"
      "  reveal: await settle(window.__PAVO_SHELL__.opener.revealItemInDir(" + f.js(f.downloads / "sub" / "b.txt") + ")),\n"
      "  revealOutside: await settle(window.__PAVO_SHELL__.opener.revealItemInDir(" + f.js(outside) + ")),\n"
      "  revealRoot: await settle(invoke('plugin:opener|reveal_item_in_dir', { paths: ['/'] })),\n"
      "  revealMissing: await settle(invoke('plugin:opener|reveal_item_in_dir', { paths: [" + f.js(f.downloads / "gone") + "] })),\n"
      "  url: await settle(invoke('plugin:opener|open_url', { url: 'https://example.com/' })),\n"
      "};"));
  auto context = fixture.make(
      {
          {"report", {main_grant()}},
          {"plugin:opener|open_path", {main_grant(1)}},
          {"plugin:opener|reveal_item_in_dir", {main_grant(1)}},
      },
      {{1, Scope{{"$DOWNLOAD/**"}, {}}}});
  fs::create_symlink(outside, f.downloads / "link");
  Session session(f.dir.path() / "profile");
  json report = session.run(std::move(context), opener_only());
  ASSERT_TRUE(report.is_object()) << report.dump();
  ASSERT_FALSE(report.contains("thrown")) << report["thrown"];

  EXPECT_EQ(report["inside"], json({{"ok", nullptr}}));
  EXPECT_EQ(report["below"], json({{"ok", nullptr}}));
  std::string refused = "it is outside the allowed folders";
  for (const char* key : {"outside", "dotdot", "folder", "relative", "link", "revealOutside", "revealRoot"}) {
    ASSERT_TRUE(report[key].contains("err")) << key << ": " << report[key];
    EXPECT_NE(report[key]["err"].get<std::string>().find(refused), std::string::npos) << key;
  }
  EXPECT_EQ(report["missing"]["err"], "Cannot open " + (f.downloads / "gone.txt").string() + ": no such file or folder");
  EXPECT_EQ(report["noPath"]["err"], "command plugin:opener|open_path missing required key path");
  EXPECT_EQ(report["nul"]["err"],
            "Not allowed to open path " + f.downloads.string() + "/..\\u0000: it holds a control character");
  EXPECT_EQ(report["revealOutside"]["err"], "Not allowed to show path " + outside.string() + ": it is outside the allowed folders");
  EXPECT_EQ(report["reveal"], json({{"ok", nullptr}}));
  EXPECT_EQ(report["revealMissing"]["err"], "Cannot show " + (f.downloads / "gone").string() + ": no such file or folder");
  EXPECT_EQ(report["url"]["err"],
            "Command \"plugin:opener|open_url\" is not allowed by the application's access list");

  std::vector<std::string> expected{(f.downloads / "a.pdf").string(), (f.downloads / "sub" / "b.txt").string(),
                                    (f.downloads / "sub").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(f.opened(expected.size()), expected);
}

// Clicks that would open another window become an open_url request; others stay navigations.
// The page reports once the console holds `warnings` refusals. With none to wait for it reports at
// once: the clicks' requests reach the shell before the report does, and the test then waits for
// the opener's log.
std::string click_page(std::size_t warnings) {
  return page_running("const expectedWarnings = " + std::to_string(warnings) + ";\n" + R"js(
    const warnings = [];
    console.warn = (...parts) => warnings.push(parts.map(String).join(' '));
    const click = (attrs, init = {}) => {
      const a = document.createElement('a');
      for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
      a.textContent = 'link';
      document.body.appendChild(a);
      const inner = document.createElement('span');
      a.appendChild(inner);
      const event = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: 0, ...init });
      if (init.handled) a.addEventListener('click', (e) => e.preventDefault(), { once: true });
      inner.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const taken = {
      blank: click({ href: 'https://example.com/blank', target: '_blank' }),
      ctrl: click({ href: 'http://example.com/ctrl' }, { ctrlKey: true }),
      shift: click({ href: 'mailto:someone@example.com?subject=Hi&attach=/etc/passwd' }, { shiftKey: true }),
      tel: click({ href: 'tel:+4912345', target: '_blank' }),
      plain: click({ href: 'https://example.com/plain' }),
      meta: click({ href: 'https://example.com/meta', target: '_blank' }, { metaKey: true }),
      alt: click({ href: 'https://example.com/alt', target: '_blank' }, { altKey: true }),
      middle: click({ href: 'https://example.com/middle', target: '_blank' }, { button: 1 }),
      ftp: click({ href: 'ftp://example.com/file', target: '_blank' }),
      handled: click({ href: 'https://example.com/handled', target: '_blank' }, { handled: true }),
    };
    await new Promise((resolve) => setTimeout(resolve, 0));
    for (let i = 0; i < 1000 && warnings.length < expectedWarnings; i++) await new Promise((r) => setTimeout(r, 20));
    result = { taken, warnings, href: location.href };
  )js");
}

TEST(OpenerTest, LinkClicksForOtherWindowsOpenNothingWhileOpenUrlIsRefused) {
  OpenerFixture f;
  ContextFixture fixture;
  fixture.add("/index.html", click_page(4));
  auto context = fixture.make({{"report", {main_grant()}}});
  Session session(f.dir.path() / "profile");
  json report = session.run(std::move(context), opener_only());
  ASSERT_TRUE(report.is_object()) << report.dump();
  ASSERT_FALSE(report.contains("thrown")) << report["thrown"];
  EXPECT_EQ(report["taken"], json::parse(R"({"blank":true,"ctrl":true,"shift":true,"tel":true,"plain":false,
    "meta":false,"alt":false,"middle":false,"ftp":false,"handled":true})"));
  ASSERT_EQ(report["warnings"].size(), 4u) << report["warnings"];
  for (const auto& warning : report["warnings"])
    EXPECT_NE(warning.get<std::string>().find("\"plugin:opener|open_url\" is not allowed"), std::string::npos);
  EXPECT_EQ(report["href"], "http://pavo.localhost/index.html");
  EXPECT_FALSE(fs::exists(f.log));
}

TEST(OpenerTest, LinkClicksReachTheOpenerWhenOpenUrlIsAllowed) {
  OpenerFixture f;
  ContextFixture fixture;
  fixture.add("/index.html", click_page(0));
  auto context = fixture.make({{"report", {main_grant()}}, {"plugin:opener|open_url", {main_grant()}}});
  Session session(f.dir.path() / "profile");
  json report = session.run(std::move(context), opener_only());
  ASSERT_TRUE(report.is_object()) << report.dump();
  std::vector<std::string> expected{"http://example.com/ctrl", "https://example.com/blank",
                                    "mailto:someone@example.com?subject=Hi", "tel:+4912345"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(f.opened(expected.size()), expected);
}

}  // namespace
}  // namespace window_shell
